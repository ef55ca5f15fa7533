// The shared reactive store "config": every front-end class reads and writes settings here.
import { defineStore } from 'pinia'
import { configPersistence, type ConfigMap } from './config'

export const useConfigStore = defineStore('config', {
  // The map loaded at start-up; the store must not be used before loadConfig() has run.
  state: () => {
    const loaded = configPersistence().loaded
    if (!loaded) throw new Error('配置尚未加载')
    return { config: loaded as ConfigMap }
  },
  actions: {
    // Memory changes at once; an empty value stays in memory while its key leaves the file.
    updateConfig(key: string, value: unknown): Promise<void> {
      this.config[key] = value
      return configPersistence().updateConfigByKey(key, value)
    },
    async deleteConfigByKeys(keys: string[]): Promise<void> {
      await configPersistence().deleteConfigByKeys(keys)
      for (const key of keys) this.config[key] = null
    },
    setConfig(map: ConfigMap): void {
      this.config = map
      configPersistence().updateConfig(map)
    },
  },
})

export type ConfigStore = ReturnType<typeof useConfigStore>
