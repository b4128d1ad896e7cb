#!/usr/bin/env node
// Checks api/sidecar.openrpc.json: valid against the pinned OpenRPC meta-schema, every schema of
// it compiles strictly, the event list and the event union agree, the error objects and the
// reply forms agree, and every example validates against the schema it illustrates.
'use strict';

const { loadDocument, metaSchemaValidator, DocumentSchemas, describeErrors } = require('./openrpc');

const problems = [];
const fail = (text) => problems.push(text);

const document = loadDocument();

const meta = metaSchemaValidator();
if (!meta(document)) fail(`not valid against the OpenRPC meta-schema: ${describeErrors(meta)}`);

const schemas = new DocumentSchemas(document);
for (const name of Object.keys(document.components.schemas)) {
  try {
    schemas.named(name);
  } catch (e) {
    fail(`components.schemas.${name} does not compile: ${e.message}`);
  }
}

// Names are unique, and each event's schema fixes its type to the event's name.
const methodNames = document.methods.map((m) => m.name);
if (new Set(methodNames).size !== methodNames.length) fail('a method name appears twice');
const events = document['x-events'] || [];
const eventNames = events.map((e) => e.name);
if (new Set(eventNames).size !== eventNames.length) fail('an event name appears twice');
const refName = (schema) => (schema && schema.$ref ? schema.$ref.split('/').pop() : undefined);
for (const event of events) {
  const schema = document.components.schemas[refName(event.schema)];
  const type = schema && schema.properties && schema.properties.type;
  if (!type || JSON.stringify(type.enum) !== JSON.stringify([event.name])) {
    fail(`x-events ${event.name}: its schema does not fix type to "${event.name}"`);
  }
}
const union = (document.components.schemas.SidecarEvent.oneOf || []).map(refName);
const listed = events.map((e) => refName(e.schema));
if (JSON.stringify(union) !== JSON.stringify(listed)) {
  fail(`SidecarEvent.oneOf ${JSON.stringify(union)} differs from x-events ${JSON.stringify(listed)}`);
}

// Each error object has its reply form, with the same code and a message of that form.
for (const [name, error] of Object.entries(document.components.errors)) {
  const reply = document.components.schemas[`${name}Reply`];
  if (!reply) {
    fail(`components.errors.${name} has no components.schemas.${name}Reply`);
    continue;
  }
  const example = { code: error.code, message: error.message.replace(/\{[a-z_]+\}/g, 'x') };
  const validate = schemas.compile(reply.properties.error);
  if (!validate(example)) {
    fail(`components.errors.${name} does not fit ${name}Reply: ${describeErrors(validate)}`);
  }
}

// Examples.
for (const method of document.methods) {
  for (const pairing of method.examples || []) {
    if (pairing.result && method.result) {
      const validate = schemas.compile(method.result.schema);
      if (!validate(pairing.result.value)) {
        fail(`${method.name} example "${pairing.name}": ${describeErrors(validate)}`);
      }
    }
    const byName = new Map(method.params.map((p) => [p.name, p]));
    for (const param of pairing.params || []) {
      const declared = byName.get(param.name);
      if (!declared) {
        fail(`${method.name} example "${pairing.name}": no parameter ${param.name}`);
        continue;
      }
      const validate = schemas.compile(declared.schema);
      if (!validate(param.value)) {
        fail(`${method.name} example "${pairing.name}", ${param.name}: ${describeErrors(validate)}`);
      }
    }
  }
}
for (const event of events) {
  const validate = schemas.compile(event.schema);
  for (const example of event.examples || []) {
    if (!validate(example.value)) {
      fail(`${event.name} example "${example.name}": ${describeErrors(validate)}`);
    }
  }
}

if (problems.length) {
  for (const p of problems) console.error(`api/sidecar.openrpc.json: ${p}`);
  process.exit(1);
}
console.log(`api/sidecar.openrpc.json: ${document.methods.length} methods, ${events.length} events, valid`);
