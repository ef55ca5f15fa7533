// Facts about the machine and the program: OS information and the application version.
//
// Native commands:
//   "plugin:os|platform" {} -> text ("linux", "windows", "macos")
//   "plugin:os|version"  {} -> text (the OS version as the OS reports it)
//   "plugin:os|arch"     {} -> text ("x86_64", "aarch64")
//   "plugin:app|version" {} -> text (the program's version, e.g. "0.1.0")
import { invoke } from './bridge'

export interface SystemInfo {
  platform(): Promise<string>
  osVersion(): Promise<string>
  arch(): Promise<string>
  appVersion(): Promise<string>
}

type Invoke = <T>(command: string, args?: object) => Promise<T>

export function native_system_info(call: Invoke = invoke): SystemInfo {
  return {
    platform: () => call<string>('plugin:os|platform'),
    osVersion: () => call<string>('plugin:os|version'),
    arch: () => call<string>('plugin:os|arch'),
    appVersion: () => call<string>('plugin:app|version'),
  }
}

export function memory_system_info(facts: Partial<Record<keyof SystemInfo, string>> = {}): SystemInfo {
  return {
    platform: async () => facts.platform ?? 'linux',
    osVersion: async () => facts.osVersion ?? '12',
    arch: async () => facts.arch ?? 'x86_64',
    appVersion: async () => facts.appVersion ?? '0.1.0',
  }
}
