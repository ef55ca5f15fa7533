// The main window's page over the in-memory host and the IndexedDB library, for the browser
// tests: the test reaches the host and the router through `window.corvelinTest`.
import { app_router } from '../../router'
import { start_memory_page } from './memory_page'

const { host, started } = start_memory_page()
window.corvelinTest = { host, router: app_router(), started }
