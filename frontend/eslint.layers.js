// Import boundaries between the front end's folders; spread at the end of eslint.config.js.
export default []
