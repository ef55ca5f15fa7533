// The playback engine's output devices.
//
// Native commands:
//   "dev_list"   {}     -> {device_list: string[], cur_device: string}
//   "change_dev" {dev}  -> null   (dev is one of the names of device_list)
import { invoke } from './bridge'

export interface DeviceList {
  device_list: string[]
  cur_device: string
}

export interface AudioDevices {
  list(): Promise<DeviceList>
  change(dev: string): Promise<void>
}

type Invoke = <T>(command: string, args?: object) => Promise<T>

export function native_audio_devices(call: Invoke = invoke): AudioDevices {
  return {
    list: () => call<DeviceList>('dev_list'),
    async change(dev) {
      await call('change_dev', { dev })
    },
  }
}

export class MemoryAudioDevices implements AudioDevices {
  devices: DeviceList = { device_list: ['默认设备', '耳机'], cur_device: '默认设备' }
  readonly changed: string[] = []
  // How long a list answer takes, as the engine's may.
  listDelayMs = 0
  async list(): Promise<DeviceList> {
    const answer = structuredClone(this.devices)
    if (this.listDelayMs) await new Promise((resolve) => setTimeout(resolve, this.listDelayMs))
    return answer
  }
  async change(dev: string): Promise<void> {
    this.changed.push(dev)
    this.devices.cur_device = dev
  }
}
