// The loader's ES build, imported by path: its package's "browser" field names a UMD build
// whose default export a bundler cannot use.
declare module 'v3-infinite-loading/lib/v3-infinite-loading.es.js' {
  export { default } from 'v3-infinite-loading'
}
