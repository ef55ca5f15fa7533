// `AudioInfoService`: asks an OpenAI-compatible chat-completion service to split a file name
// into title and artist (or to infer the artist). Every failure is the one failure
// "data not found"; there is no retry.
import { default_fetch, OUTSIDE_TIME_LIMIT_MS, within, type FetchLike } from '../../core/outside'
import type { FileNameInfo, FileNameParser } from './types'

export const CHAT_COMPLETION_PATH = '/compatible-mode/v1/chat/completions'
export const CHAT_MODEL = 'qwen-plus'
export const DATA_NOT_FOUND = 'data not found'

export const FILE_NAME_PROMPT =
  '你是一个音乐文件解析助手，能智能从用户提供的音乐文件名中提取歌曲名和歌手。如果文件名未明确提供歌手（设 artist 为 null），请基于歌曲名的流行版本推理最可能的歌手（支持中英文），并明确标注推理结果。以严格规范的 JSON 形式输出，无额外文本，必须包含以下字段：{"songName": "解析出的歌曲名（字符串）", "artist": "明确解析的歌手（若无则 null，字符串）", "inferredArtist": "推理出的歌手（若未推理则 null，字符串）", "isInferred": false}。'

export interface AudioInfoServiceDeps {
  // The service's base address, without a trailing "/".
  host: () => string
  // The chat-completion key setting; without one nothing is sent.
  key: () => string | null | undefined
  fetch?: FetchLike
  timeLimitMs?: number
}

export class AudioInfoService implements FileNameParser {
  private readonly m_fetch: FetchLike

  constructor(private readonly m_deps: AudioInfoServiceDeps) {
    this.m_fetch = m_deps.fetch ?? default_fetch()
  }

  async info(fileName: string): Promise<FileNameInfo> {
    try {
      return await this.ask(fileName)
    } catch {
      throw new Error(DATA_NOT_FOUND)
    }
  }

  private async ask(fileName: string): Promise<FileNameInfo> {
    const key = this.m_deps.key()
    // The outcome is the same either way; without a key the service is not bothered.
    if (!key) throw new Error('no key')
    const body = {
      model: CHAT_MODEL,
      stream: false,
      messages: [
        { role: 'system', content: FILE_NAME_PROMPT },
        { role: 'user', content: fileName },
      ],
    }
    const text = await within(this.m_deps.timeLimitMs ?? OUTSIDE_TIME_LIMIT_MS, '文件名解析', async (signal) => {
      const response = await this.m_fetch(this.m_deps.host() + CHAT_COMPLETION_PATH, {
        method: 'POST',
        headers: { Authorization: `Bearer ${key}`, 'Content-type': 'application/json' },
        body: JSON.stringify(body),
        signal,
      })
      return response.text()
    })
    const answer = JSON.parse(text) as { choices?: Array<{ message?: { content?: unknown } }> }
    const content = answer.choices?.[0]?.message?.content
    if (typeof content !== 'string' || content === '') throw new Error('no content')
    return JSON.parse(content) as FileNameInfo
  }
}
