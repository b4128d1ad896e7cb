#!/usr/bin/env node
// Holds every frame that the integration tests' front-end clients received against the
// sidecar's OpenRPC document: each reply against the reply forms and the result schema of the
// method its request named, each event against the schema of its type. The recordings
// (tests/support/api_traffic.hpp) are the folders given on the command line.
//
// The methods' examples must be results that were really answered.
//
// Replies are paired with requests by order: the sidecar answers the frames of one connection
// one at a time, in order. Methods the document does not have are the tests' own (a sidecar
// under test may register extra methods); their replies are held against the reply forms only.
// Events must be documented, except those whose type starts with "test:": the tests' own events,
// posted straight into the sidecar to exercise delivery.
'use strict';

const fs = require('fs');
const path = require('path');
const { loadDocument, metaSchemaValidator, DocumentSchemas, describeErrors } = require('./openrpc');

const TEST_EVENT_PREFIX = 'test:';
const MAX_REPORTED = 50;

const document = loadDocument();
const schemas = new DocumentSchemas(document);
const methods = schemas.methods();
const events = schemas.events();
const meta = metaSchemaValidator();
const errorsByCode = new Map(
  Object.entries(document.components.errors).map(([name, e]) => [e.code, name]));

const problems = [];
const seen = { methods: new Map(), events: new Map(), foreignMethods: 0, testEvents: 0 };
// Results as they were answered, by method: the document's examples must be among them.
const results = new Map();
const count = (map, key) => map.set(key, (map.get(key) || 0) + 1);

function parse(text) {
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

function isDeepEqual(a, b) {
  return JSON.stringify(a) === JSON.stringify(b);
}

// What a sent frame asked for: its method and id, or null when the sidecar cannot read it as a
// request.
function requestOf(text) {
  const frame = parse(text);
  if (frame === null || typeof frame !== 'object' || Array.isArray(frame)) return null;
  return { method: frame.method, id: frame.id === undefined ? null : frame.id };
}

function checkReply(reply, request, where) {
  if ('error' in reply) {
    const name = reply.error && errorsByCode.get(reply.error.code);
    if (!name) {
      problems.push(`${where}: error code ${JSON.stringify(reply.error && reply.error.code)} is not documented`);
      return;
    }
    const validate = schemas.named(`${name}Reply`);
    if (!validate(reply)) problems.push(`${where}: ${name} reply: ${describeErrors(validate)}`);
    if (name === 'MethodNotFound' && request && methods.has(request.method)) {
      problems.push(`${where}: the documented method ${request.method} was not found`);
    }
  } else {
    const validate = schemas.named('SuccessReply');
    if (!validate(reply)) {
      problems.push(`${where}: success reply: ${describeErrors(validate)}`);
      return;
    }
    const method = request && methods.get(request.method);
    if (!method) {
      seen.foreignMethods++;
    } else {
      count(seen.methods, method.name);
      if (!results.has(method.name)) results.set(method.name, new Set());
      results.get(method.name).add(JSON.stringify(reply.result));
      const result = schemas.compile(method.result.schema);
      if (!result(reply.result)) {
        problems.push(`${where}: result of ${method.name}: ${describeErrors(result)}`);
      }
      if (method.name === 'rpc.discover') {
        if (!meta(reply.result)) problems.push(`${where}: rpc.discover: ${describeErrors(meta)}`);
        if (!isDeepEqual(reply.result, document)) {
          problems.push(`${where}: rpc.discover answered another document than api/sidecar.openrpc.json`);
        }
      }
    }
  }
  if (request && 'id' in reply && !isDeepEqual(reply.id, request.id)) {
    problems.push(`${where}: reply id ${JSON.stringify(reply.id)} does not answer the request it follows (id ${JSON.stringify(request.id)})`);
  }
}

function checkEvent(frame, where) {
  const record = frame.params;
  const type = record && typeof record === 'object' ? record.type : undefined;
  const event = events.get(type);
  if (!event) {
    if (typeof type === 'string' && type.startsWith(TEST_EVENT_PREFIX)) {
      seen.testEvents++;
      const envelope = Object.keys(frame).sort().join(',') === 'jsonrpc,method,params' &&
        frame.jsonrpc === '2.0' && 'payload' in record;
      if (!envelope) problems.push(`${where}: malformed event notification`);
    } else {
      problems.push(`${where}: event type ${JSON.stringify(type)} is not documented (the tests' own events are typed "${TEST_EVENT_PREFIX}...")`);
    }
    return;
  }
  count(seen.events, type);
  const validate = schemas.compile(event.schema);
  if (!validate(record)) {
    problems.push(`${where}: ${type}: ${describeErrors(validate)}`);
    return;
  }
  const notification = schemas.named('EventNotification');
  if (!notification(frame)) problems.push(`${where}: ${type} notification: ${describeErrors(notification)}`);
}

function checkRecording(file) {
  const connections = new Map();
  const lines = fs.readFileSync(file, 'utf8').split('\n');
  let frames = 0;
  lines.forEach((line, index) => {
    if (!line) return;
    const where = `${file}:${index + 1}`;
    const entry = parse(line);
    if (!entry) {
      problems.push(`${where}: unreadable recording line`);
      return;
    }
    if (!connections.has(entry.connection)) {
      connections.set(entry.connection, { requests: [], paired: true });
    }
    const connection = connections.get(entry.connection);
    if (entry.direction === 'sent') {
      connection.requests.push(requestOf(entry.frame));
      return;
    }
    if (entry.direction === 'raw') {
      connection.paired = false;
      return;
    }
    frames++;
    const frame = parse(entry.frame);
    if (frame === undefined || frame === null || typeof frame !== 'object' || Array.isArray(frame)) {
      problems.push(`${where}: received a frame that is not a JSON object: ${entry.frame.slice(0, 200)}`);
      return;
    }
    if (frame.method === '_event') {
      checkEvent(frame, where);
      return;
    }
    const request = connection.paired ? connection.requests.shift() : undefined;
    checkReply(frame, request, where);
  });
  return frames;
}

function recordings(folder) {
  if (!fs.existsSync(folder)) return [];
  return fs.readdirSync(folder)
    .filter((name) => name.endsWith('.jsonl'))
    .sort()
    .map((name) => path.join(folder, name));
}

const folders = process.argv.slice(2);
if (!folders.length) {
  console.error('usage: check-traffic.js <recording folder>...');
  process.exit(2);
}
let files = 0;
let frames = 0;
for (const folder of folders) {
  const found = recordings(folder);
  if (!found.length) problems.push(`${folder}: no recordings (were the integration tests run?)`);
  for (const file of found) {
    files++;
    frames += checkRecording(file);
  }
}

// The examples show real replies: each example's result was answered in the recordings.
for (const method of methods.values()) {
  for (const pairing of method.examples || []) {
    const answered = results.get(method.name);
    if (pairing.result && !(answered && answered.has(JSON.stringify(pairing.result.value)))) {
      problems.push(`${method.name} example "${pairing.name}": no recorded reply has its result ${JSON.stringify(pairing.result.value)}`);
    }
  }
}

const list = (map) => [...map].map(([k, v]) => `${k} ${v}`).join(', ');
console.log(`${frames} frames from ${files} recordings`);
console.log(`replies: ${list(seen.methods)}; to the tests' own methods ${seen.foreignMethods}`);
console.log(`events: ${list(seen.events)}; the tests' own ${seen.testEvents}`);
const unseen = [
  ...[...methods.keys()].filter((m) => !seen.methods.has(m)),
  ...[...events.keys()].filter((e) => !seen.events.has(e)),
];
if (unseen.length) console.log(`documented but not seen: ${unseen.join(', ')}`);
if (problems.length) {
  for (const p of problems.slice(0, MAX_REPORTED)) console.error(p);
  if (problems.length > MAX_REPORTED) console.error(`... and ${problems.length - MAX_REPORTED} more`);
  console.error(`${problems.length} frames do not match api/sidecar.openrpc.json`);
  process.exit(1);
}
console.log('every frame matches api/sidecar.openrpc.json');
