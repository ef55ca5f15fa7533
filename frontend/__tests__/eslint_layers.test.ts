import { describe, expect, it } from 'vitest'
import { join } from 'node:path'
import { Linter } from 'eslint'
import tseslint from 'typescript-eslint'

// The rooms' import rule as the lint runs it, over one-line files placed in the rooms.
const root = join(import.meta.dirname, '..')
const layers_file = join(root, 'eslint.layers.js')
const layers = ((await import(layers_file)) as { default: Linter.Config[] }).default
const typescript: Linter.Config = { files: ['**/*.ts'], languageOptions: { parser: tseslint.parser as Linter.Parser } }
const linter = new Linter({ configType: 'flat', cwd: root })

const lint = (file: string, code: string) => linter.verify(code, [typescript, ...layers], join(root, file)).map((m) => m.message)

describe('the rooms', () => {
  it.each([
    ['a room below', 'sources/webdav/a.ts', "import { x } from '../../core/config'", null],
    ['a package', 'host/a.ts', "import { ref } from 'vue'", null],
    ['the built-in pictures', 'kit/a.ts', "import p from '../assets/images/logo.png'", null],
    ['the root, every room', 'shell/a.ts', "import x from '../views/x'", null],
    ['a test, across rooms', 'sources/__tests__/a.test.ts', "import x from '../../shell/x'", null],
    ['a feature beside it', 'sources/a.ts', "import x from '../playback/audioManager'", 'sources may import only host, library-db, core, drive-api, kit'],
    ['a folder no room holds', 'sources/a.ts', "import x from '../widgets/x'", 'no room'],
    ['a path out of the front end', 'core/a.ts', "import x from '../../src/x'", 'outside the front end'],
    ['a detour through an allowed room into another', 'sources/a.ts', "import x from '../core/../views/x'", 'not views'],
    ['a detour through another room back into an allowed one', 'sources/a.ts', "import x from '../views/../core/x'", null],
    ['import() of a room above', 'kit/a.ts', "void import('../sources/x')", 'not sources'],
    ['import() of a computed name', 'kit/a.ts', "void import('../' + name)", 'computed'],
    ['import type of the root', 'playback/a.ts', "import type { X } from '../shell/x'", 'not shell'],
    ['export … from a feature', 'views/a.ts', "export { x } from '../sources/x'", 'not sources'],
    ['export * from a room above the ground', 'host/a.ts', "export * from '../core/x'", 'host may import only no other room'],
  ])('%s: %s %s', (_, file, code, complaint) => {
    const messages = lint(file, code)
    if (complaint === null) expect(messages).toEqual([])
    else expect(messages).toEqual([expect.stringContaining(complaint)])
  })
})
