// The front end's rooms and what each may import (a flat-config array; eslint.config.js spreads
// it). From the ground up:
//   host, library-db         the ground: import no other room
//   core                     configuration, back-end client, endpoints, host context, hooks
//   drive-api, kit           the drive clients; the shared components (over core)
//   sources, playback, views the features: the ground, core, drive-api and kit, never each other
//   shell                    the root: main, start-up, router, layout, settings; may import all
// The rule fails closed: each relative import of a room's file (static, `import type`,
// `export … from`, `import()`, a type's `import("…")`) is resolved against the importing file,
// `..` included, and the folder it lands in must be a room it may import, its own or the
// pictures in assets/. A folder the table does not know, a path out of the front end and an
// `import()` of a computed name are errors. Packages are not paths and are not checked. Tests
// and their support may cross rooms.
import path from 'node:path'

// What each room may reach besides itself and assets/.
const ALLOWED = {
  host: [],
  'library-db': [],
  core: ['host', 'library-db'],
  'drive-api': ['host', 'library-db', 'core'],
  kit: ['host', 'library-db', 'core'],
  sources: ['host', 'library-db', 'core', 'drive-api', 'kit'],
  playback: ['host', 'library-db', 'core', 'drive-api', 'kit'],
  views: ['host', 'library-db', 'core', 'drive-api', 'kit'],
  shell: ['host', 'library-db', 'core', 'drive-api', 'kit', 'sources', 'playback', 'views'],
}

// Folders without code that every room may read.
const DATA = ['assets']

const ROOT = import.meta.dirname

const is_room = (folder) => folder !== null && Object.hasOwn(ALLOWED, folder)

// The top folder (or file) of the front end that `file` is in, or null for a path outside it.
function folder_of(file) {
  const relative = path.relative(ROOT, file)
  if (relative === '' || relative.startsWith('..') || path.isAbsolute(relative)) return null
  return relative.split(path.sep)[0]
}

const rooms_rule = {
  meta: {
    type: 'problem',
    schema: [],
    messages: {
      forbidden: '{{room}} may import only {{allowed}} (see eslint.layers.js), not {{target}}.',
      unknown: '{{specifier}} leads to {{target}}, which is no room of eslint.layers.js.',
      computed: 'import() of a computed name cannot be checked against the rooms (see eslint.layers.js).',
    },
  },
  create(context) {
    const room = folder_of(context.filename)
    if (!is_room(room)) return {}
    const allowed = ALLOWED[room]
    function check(node, source) {
      const plain = source?.type === 'TemplateLiteral' && source.expressions.length === 0
      const specifier = plain ? source.quasis[0].value.cooked : source?.value
      if (typeof specifier !== 'string') return context.report({ node, messageId: 'computed' })
      if (!specifier.startsWith('.') && !specifier.startsWith('/')) return
      const target = folder_of(path.resolve(path.dirname(context.filename), specifier))
      if (target === room || DATA.includes(target)) return
      if (!is_room(target)) {
        const data = { specifier, target: target === null ? 'a path outside the front end' : `"${target}"` }
        return context.report({ node, messageId: 'unknown', data })
      }
      if (!allowed.includes(target)) context.report({ node, messageId: 'forbidden', data: { room, target, allowed: allowed.join(', ') || 'no other room' } })
    }
    const from = (node) => node.source && check(node, node.source)
    return {
      ImportDeclaration: from,
      ExportNamedDeclaration: from,
      ExportAllDeclaration: from,
      ImportExpression: (node) => check(node, node.source),
      TSImportType: (node) => check(node, node.argument?.literal ?? node.argument),
    }
  },
}

export default [
  {
    name: 'corvelin/layers',
    files: Object.keys(ALLOWED).map((room) => `${room}/**/*.{ts,js,mjs,vue}`),
    ignores: ['**/__tests__/**', '**/*.test.ts'],
    plugins: { corvelin: { rules: { rooms: rooms_rule } } },
    rules: { 'corvelin/rooms': 'error' },
  },
]
