import { createApp } from 'vue'
import App from './App.vue'
import { invoke, sleep } from './native'

async function start(): Promise<void> {
  createApp(App).mount('#app')
  // The splash stays up a moment after the first screen is mounted.
  await sleep(1000)
  await invoke('loading_complete')
}

start().catch((error) => console.error('启动失败', error))
