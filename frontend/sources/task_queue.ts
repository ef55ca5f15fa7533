import { dropped } from '../host/log'
// A first-in, first-out queue of asynchronous tasks that runs one task at a time. A task that
// fails is dropped and the queue goes on with the next one.
export class TaskQueue {
  private m_tail: Promise<void> = Promise.resolve()
  private m_pending = 0

  push(task: () => Promise<void> | void): void {
    this.m_pending += 1
    this.m_tail = this.m_tail
      .then(task)
      .catch(dropped('任务失败：'))
      .finally(() => {
        this.m_pending -= 1
      })
  }

  // Tasks queued and not yet ended.
  get pending(): number {
    return this.m_pending
  }

  // Resolves once every task queued so far has ended.
  drained(): Promise<void> {
    return this.m_tail
  }
}
