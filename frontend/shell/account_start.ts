// What a start makes of the account it finds, before it opens a library: an account action that
// a quit cut short is finished, so that the start is either signed in (the account with its
// token) or the guest with the guest's library, never one account's library without its sign-in.
//
//   - The guest with a sign-in token: a sign-in that never got its user, or a logout that had
//     written the guest but not yet deleted the token. The token and the drive settings a logout
//     forgets are deleted.
//   - An account without its token (and no lookup of it still under way): this start is the
//     guest's. Memory only: the file keeps the account, which a later start with the token back
//     (a credential service that failed this time) signs in again.
//   - A deletion of the account owed (pending_deletion.ts): when the back end had answered that
//     the account is deleted, or answers now that it no longer knows it, the account is signed
//     out and its library deleted; when it still knows the user, the mark goes; when it cannot be
//     reached, the mark stays for the next start.
import type { Logger } from '../host/log'
import { excerpt } from '../host/log'
import { ConfigKey, guestAccount, notPlayingAudio, type AccountInfo, type ConfigMap, type ConfigPersistence } from '../core/config'
import type { PendingDeletion, PendingDeletionMark } from './settings/pending_deletion'
import { LOGOUT_FORGETS } from './settings/accountService'

export const AccountStartLog = {
  unusedToken: '上次的登录或登出未完成，删除未使用的登录令牌',
  noToken: '账户没有可用的登录令牌，本次以访客启动：',
  deletionConfirmed: '账户已注销，继续删除本机数据：',
  deletionKept: '账户仍然存在，不再删除：',
  deletionUnknown: '无法确认账户是否已注销，下次启动时再确认：',
  deletionFinished: '已删除注销账户的本机数据：',
  deletionFailed: '删除注销账户的本机数据失败，下次启动时继续：',
} as const

export interface AccountStartDeps {
  persistence: ConfigPersistence
  mark: PendingDeletionMark
  // The mark as read_pending_deletion found it (read beside the configuration).
  pending: Promise<PendingDeletion | null>
  log: Logger
  // Asks the back end for the user of the stored token (the start's own request).
  askUser(map: ConfigMap): Promise<{ accountId: string }>
}

// Settles the map before the start opens a library; answers the account whose library is still
// to be deleted once the start has its own database open (finish_deletion), or null.
export async function settle_account(map: ConfigMap, deps: AccountStartDeps): Promise<string | null> {
  let owed: string | null = null
  const mark = await deps.pending
  if (mark) {
    const signedIn = account_id(map)
    let gone = mark.confirmed
    if (!gone && signedIn === mark.accountId && map[ConfigKey.accountAuth]) {
      const answer = await ask(map, deps)
      if (answer === Answer.Known) {
        deps.log.info(AccountStartLog.deletionKept + mark.accountId)
        await deps.mark.clear().catch(dropped_to(deps.log))
        return null
      }
      if (answer === Answer.Unreachable) {
        deps.log.info(AccountStartLog.deletionUnknown + mark.accountId)
        return null
      }
      gone = true
    }
    if (gone) {
      deps.log.info(AccountStartLog.deletionConfirmed + mark.accountId)
      if (signedIn === mark.accountId) await sign_out(map, deps.persistence)
      owed = mark.accountId
    } else if (signedIn !== mark.accountId) {
      // Signed out since without the back end's answer: nothing here can tell, nothing is owed.
      await deps.mark.clear().catch(dropped_to(deps.log))
    }
  }
  const auth = map[ConfigKey.accountAuth]
  if (account_id(map) === guestAccount().accountId) {
    if (auth) {
      deps.log.info(AccountStartLog.unusedToken)
      await sign_out(map, deps.persistence)
    }
  } else if (!auth && !deps.persistence.pendingCredentials.includes(ConfigKey.accountAuth)) {
    deps.log.info(AccountStartLog.noToken + account_id(map))
    map[ConfigKey.account] = guestAccount()
    for (const key of LOGOUT_FORGETS) map[key] = null
  }
  return owed
}

// Never rejects: a mark that cannot be read counts as none (and is logged).
export function read_pending_deletion(mark: PendingDeletionMark, log: Logger): Promise<PendingDeletion | null> {
  return mark.read().catch((reason: unknown) => {
    log.warn('读取待删除账户记录失败：' + describe(reason))
    return null
  })
}

// Deletes the library of a deleted account (not the open one) and then the mark; a failure
// keeps the mark for the next start.
export async function finish_deletion(
  accountId: string,
  deps: { mark: PendingDeletionMark; log: Logger; deleteDatabase(accountId: string): Promise<void> },
): Promise<void> {
  try {
    await deps.deleteDatabase(accountId)
    await deps.mark.clear()
    deps.log.info(AccountStartLog.deletionFinished + accountId)
  } catch (reason) {
    deps.log.warn(AccountStartLog.deletionFailed + describe(reason))
  }
}

enum Answer {
  Known = 'known',
  Refused = 'refused',
  Unreachable = 'unreachable',
}

// A back end that answers, but not with the user (an envelope other than success, or a refused
// refresh), no longer knows the account; one that cannot be reached or answers no envelope tells
// nothing.
async function ask(map: ConfigMap, deps: AccountStartDeps): Promise<Answer> {
  try {
    const user = await deps.askUser(map)
    return user.accountId === account_id(map) ? Answer.Known : Answer.Refused
  } catch (reason) {
    return reason instanceof Error ? Answer.Unreachable : Answer.Refused
  }
}

// A logout's writes, in its order: the account record before the token.
async function sign_out(map: ConfigMap, persistence: ConfigPersistence): Promise<void> {
  for (const key of LOGOUT_FORGETS) await write(map, persistence, key, null)
  await write(map, persistence, ConfigKey.playing, notPlayingAudio())
  await write(map, persistence, ConfigKey.account, guestAccount())
  await write(map, persistence, ConfigKey.accountAuth, null)
}

async function write(map: ConfigMap, persistence: ConfigPersistence, key: string, value: unknown): Promise<void> {
  map[key] = value
  await persistence.updateConfigByKey(key, value)
}

function account_id(map: ConfigMap): string {
  return (map[ConfigKey.account] as AccountInfo | null | undefined)?.accountId || guestAccount().accountId
}

function describe(reason: unknown): string {
  if (reason instanceof Error) return excerpt(`${reason.name}: ${reason.message}`)
  return excerpt(JSON.stringify(reason) ?? String(reason))
}

function dropped_to(log: Logger) {
  return (reason: unknown) => log.warn('删除待删除账户记录失败：' + describe(reason))
}
