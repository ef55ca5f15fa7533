// A modest rule set: names that are never used, promises nobody awaits or handles, empty
// blocks and catches that drop an error unseen, and Vue's essential rules.
import { defineConfig } from 'eslint/config'
import tseslint from 'typescript-eslint'
import pluginVue from 'eslint-plugin-vue'
import vueParser from 'vue-eslint-parser'
import layers from './eslint.layers.js'

const empty_catch_handler = {
  selector:
    "CallExpression[callee.property.name='catch'] > :matches(ArrowFunctionExpression, FunctionExpression).arguments[body.type='BlockStatement'][body.body.length=0]",
  message: 'A dropped error is logged at debug level: dropped(phrase) from host/log.ts (library-db/dropped.ts in the library).',
}

const test_code = ['**/__tests__/**', '**/*.test.ts', 'bench/**', 'test-support/**', '*.config.ts']

export default defineConfig(
  { ignores: ['node_modules/', 'dist/'] },
  ...pluginVue.configs['flat/essential'],
  {
    files: ['**/*.{js,mjs,ts,vue}'],
    languageOptions: { ecmaVersion: 'latest', sourceType: 'module', parser: tseslint.parser },
    plugins: { '@typescript-eslint': tseslint.plugin },
    rules: {
      'no-empty': ['error', { allowEmptyCatch: false }],
      'no-unused-vars': 'off',
      '@typescript-eslint/no-unused-vars': [
        'error',
        {
          argsIgnorePattern: '^_',
          varsIgnorePattern: '^_',
          caughtErrorsIgnorePattern: '^_',
          destructuredArrayIgnorePattern: '^_',
          ignoreRestSiblings: true,
        },
      ],
      // The screens keep their single-word names (Aside, Header, Settings...); templates write
      // them in PascalCase, so they never resolve to the HTML element of the same name.
      'vue/multi-word-component-names': 'off',
    },
  },
  {
    // A .vue file's template goes through Vue's parser, its script through TypeScript's.
    files: ['**/*.vue'],
    languageOptions: { parser: vueParser, parserOptions: { parser: tseslint.parser } },
  },
  {
    // The program's own code; a test may drop the failure it provoked.
    files: ['**/*.{js,mjs,ts,vue}'],
    ignores: test_code,
    rules: {
      'no-restricted-syntax': ['error', empty_catch_handler],
      // The same in the templates' expressions.
      'vue/no-restricted-syntax': ['error', empty_catch_handler],
    },
  },
  {
    // Type-aware, so kept to the program's own code: over the tests it would double the run.
    files: ['**/*.{ts,vue}'],
    ignores: test_code,
    languageOptions: {
      parserOptions: {
        projectService: true,
        tsconfigRootDir: import.meta.dirname,
        extraFileExtensions: ['.vue'],
      },
    },
    rules: {
      '@typescript-eslint/no-floating-promises': 'error',
    },
  },
  ...layers,
)
