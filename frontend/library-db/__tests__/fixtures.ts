import { closeLibrary, configureLibraryStorage, openDatabase } from '../library.js';
import { newAudioRecord, type AudioRecord } from '../records.js';
import { memory_storage } from '../storage_node.js';

let counter = 0;

// Opens a fresh, empty library database in memory.
export async function fresh_library(prefix = 'test'): Promise<string> {
  await closeLibrary();
  configureLibraryStorage(memory_storage);
  const name = `${prefix}-${process.pid}-${++counter}`;
  await openDatabase(name);
  return name;
}

export function song(id: string, fields: Partial<AudioRecord> & Record<string, unknown> = {}): AudioRecord {
  const base = newAudioRecord(
    { id, uid: '7', fileName: id, path: '/music', size: 1, fileId: id, fileExt: 'mp3', audioFrom: 'ALIYUN_DRIVE', tag: 'aliyun' },
    1000,
  );
  const record = { ...base, ...fields } as Record<string, unknown>;
  for (const [key, value] of Object.entries(fields)) if (value === undefined) delete record[key];
  return record as unknown as AudioRecord;
}

export const ids = (rows: { id: string }[]) => rows.map((row) => row.id);

// Polls until the check gives something truthy; the check may be async.
export async function wait_for<T>(check: () => T | Promise<T>, timeout = 8000): Promise<T> {
  const started = Date.now();
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() - started > timeout) throw new Error('timed out waiting');
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}
