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
  // While set, each list (of the devices as they were when asked) waits for releaseLists(), as a
  // slow engine's answer may.
  holdLists = false
  private m_held: (() => void)[] = []
  get heldLists(): number {
    return this.m_held.length
  }
  releaseLists(): void {
    for (const release of this.m_held.splice(0)) release()
  }
  async list(): Promise<DeviceList> {
    const answer = structuredClone(this.devices)
    if (this.holdLists) await new Promise<void>((release) => this.m_held.push(release))
    return answer
  }
  async change(dev: string): Promise<void> {
    this.changed.push(dev)
    this.devices.cur_device = dev
  }
}
