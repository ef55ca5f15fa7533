// The shared reactive store "config": every front-end class reads and writes settings here.
import { defineStore } from 'pinia'
import { configPersistence, CREDENTIAL_KEYS, type ConfigMap, type CredentialBackup } from './config'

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
    // What the credential store holds for a credential key, to be put back by restoreCredential;
    // the in-memory value is taken once the start's lookup of the key has answered.
    backupCredential(key: string): Promise<CredentialBackup> {
      return configPersistence().backup_credential(key, () => this.config[key])
    },
    async restoreCredential(backup: CredentialBackup): Promise<void> {
      this.config[backup.key] = await configPersistence().restore_credential(backup)
    },
    // Deletes every credential the program keeps; memory loses them at once. Rejects when the
    // credential service did not delete them all.
    clearCredentials(): Promise<void> {
      for (const key of CREDENTIAL_KEYS) this.config[key] = null
      return configPersistence().clear_credentials()
    },
  },
})

export type ConfigStore = ReturnType<typeof useConfigStore>
