/// <reference types="vitest/config" />
import { fileURLToPath, URL } from 'node:url'
import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'

// The build output (dist/) is packed into the native program at build time;
// its file names are whatever this build produces.
export default defineConfig({
  plugins: [vue()],
  clearScreen: false,
  resolve: {
    alias: [
      // vuedraggable ships only a CommonJS build whose require('vue') would otherwise bring a
      // second Vue (with its template compiler) into the page beside the one the app runs on.
      { find: /^vue$/, replacement: 'vue/dist/vue.runtime.esm-bundler.js' },
    ],
  },
  server: {
    port: 1420,
    strictPort: true,
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'safari16',
    assetsInlineLimit: 0,
    rolldownOptions: {
      input: { main: fileURLToPath(new URL('./index.html', import.meta.url)) },
      output: {
        entryFileNames: 'assets/[name]-[hash].js',
        chunkFileNames: 'assets/[name]-[hash].js',
        assetFileNames: (asset) => {
          const name = asset.names?.[0] ?? ''
          if (name.endsWith('.css')) return 'assets/css/[name].[hash][extname]'
          if (/\.(png|jpe?g|gif|svg|webp)$/i.test(name)) return 'assets/images/[name].[hash][extname]'
          return 'assets/[name].[hash][extname]'
        },
      },
    },
  },
  test: {
    include: ['**/*.test.ts'],
    exclude: ['node_modules/**', 'dist/**'],
  },
})
