// The front end's rooms and what each may import (a flat-config array; eslint.config.js spreads
// it). From the ground up:
//   host, library-db         the ground: import no other room
//   core                     configuration, back-end client, endpoints, host context, hooks
//   drive-api, kit           the drive clients; the shared components (over core)
//   sources, playback, views the features: the ground, core, drive-api and kit, never each other
//   shell                    the root: main, start-up, router, layout, settings; may import all
// The front end imports by relative path, so a rule matches a room's folder name as one segment
// of the path. Tests and their support may cross rooms.

const ROOMS = ['host', 'library-db', 'core', 'drive-api', 'kit', 'sources', 'playback', 'views', 'shell']

// What each room may reach besides itself; a room left out of the table may reach every room.
const ALLOWED = {
  host: [],
  'library-db': [],
  core: ['host', 'library-db'],
  'drive-api': ['host', 'library-db', 'core'],
  kit: ['host', 'library-db', 'core'],
  sources: ['host', 'library-db', 'core', 'drive-api', 'kit'],
  playback: ['host', 'library-db', 'core', 'drive-api', 'kit'],
  views: ['host', 'library-db', 'core', 'drive-api', 'kit'],
}

const escape = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")

function room_rule(room, allowed) {
  const forbidden = ROOMS.filter((other) => other !== room && !allowed.includes(other))
  const regex = `^\\.\\.?/(?:\\.\\./)*(?:${forbidden.map(escape).join('|')})(?:/|$)`
  const message = `${room} may import only ${allowed.length ? allowed.join(', ') : 'no other room'} (see eslint.layers.js).`
  return {
    name: `corvelin/layers/${room}`,
    files: [`${room}/**/*.{ts,js,mjs,vue}`],
    ignores: ['**/__tests__/**', '**/*.test.ts'],
    rules: {
      'no-restricted-imports': ['error', { patterns: [{ regex, caseSensitive: true, message }] }],
      // import() of a part fetched later, which the rule above does not see.
      'no-restricted-syntax': ['error', { selector: `ImportExpression[source.value=/${regex.replaceAll('/', '\\/')}/]`, message }],
    },
  }
}

export default Object.entries(ALLOWED).map(([room, allowed]) => room_rule(room, allowed))
