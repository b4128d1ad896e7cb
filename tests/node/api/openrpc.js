// The sidecar's OpenRPC document (api/sidecar.openrpc.json) and validators built from it, shared
// by the checks in this folder.
'use strict';

const fs = require('fs');
const path = require('path');
// A pinned package of tests/node, or a clear word on how to get it.
function need(name) {
  try {
    return require(name);
  } catch (e) {
    if (e.code !== 'MODULE_NOT_FOUND') throw e;
    console.error(`${name} is missing: run \`npm ci\` in tests/node (scripts/test.sh does)`);
    process.exit(1);
  }
}

const Ajv = need('ajv');
const addFormats = need('ajv-formats');

const DOCUMENT_PATH = path.resolve(__dirname, '../../../api/sidecar.openrpc.json');
const DOCUMENT_ID = 'sidecar.openrpc.json';

function loadDocument() {
  return JSON.parse(fs.readFileSync(DOCUMENT_PATH, 'utf8'));
}

// The pinned OpenRPC meta-schema, with the JSON Schema meta-schema it refers to.
function metaSchemaValidator() {
  const ajv = new Ajv({ allErrors: true, strict: false });
  addFormats(ajv);
  const jsonSchemaMeta = need('@json-schema-tools/meta-schema');
  const schema = jsonSchemaMeta.default || jsonSchemaMeta;
  ajv.addMetaSchema(schema);
  // The OpenRPC meta-schema refers to it without the trailing slash of its $id.
  ajv.addSchema({ ...schema, $id: schema.$id.replace(/\/$/, '') });
  return ajv.compile(need('@open-rpc/meta-schema').default);
}

// Validators for the document's own schemas, compiled strictly so that a misspelt keyword in
// the document is an error rather than a constraint that silently does nothing.
class DocumentSchemas {
  constructor(document) {
    this.document = document;
    this.ajv = new Ajv({ allErrors: true, strict: true, allowUnionTypes: true });
    addFormats(this.ajv);
    // The document is registered whole so that "#/components/schemas/..." resolves in it.
    this.ajv.addKeyword('components');
    this.ajv.addSchema({ $id: DOCUMENT_ID, components: document.components });
    this.cache = new Map();
  }

  // A validator for `schema`, a schema object that may $ref into the document.
  compile(schema) {
    const key = JSON.stringify(schema);
    if (!this.cache.has(key)) {
      this.cache.set(key, this.ajv.compile(rebase(schema)));
    }
    return this.cache.get(key);
  }

  // A validator for components.schemas[name].
  named(name) {
    return this.compile({ $ref: `#/components/schemas/${name}` });
  }

  methods() {
    return new Map(this.document.methods.map((m) => [m.name, m]));
  }

  events() {
    return new Map(this.document['x-events'].map((e) => [e.name, e]));
  }
}

// Local references ("#/components/...") point into the registered document.
function rebase(schema) {
  if (Array.isArray(schema)) return schema.map(rebase);
  if (schema === null || typeof schema !== 'object') return schema;
  const out = {};
  for (const [key, value] of Object.entries(schema)) {
    out[key] = key === '$ref' && typeof value === 'string' && value.startsWith('#/')
      ? DOCUMENT_ID + value
      : rebase(value);
  }
  return out;
}

function describeErrors(validate) {
  return (validate.errors || [])
    .map((e) => `${e.instancePath || '(top)'} ${e.message}${e.params && Object.keys(e.params).length ? ' ' + JSON.stringify(e.params) : ''}`)
    .join('; ');
}

module.exports = { need, DOCUMENT_PATH, loadDocument, metaSchemaValidator, DocumentSchemas, describeErrors };
