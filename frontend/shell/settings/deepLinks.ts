// The program's own links ("corvelin://…") that bring back the web login and the two drive
// authorisations, and the pending flows that decide whether a link is acted on.
//
// A link is acted on only while this client has started a flow of its kind and that flow is
// still fresh; acting on it ends the flow. Anything else (a link nobody asked for, a second
// link for the same flow, a link from a flow that has run out) is ignored, so that a page
// elsewhere cannot sign the program in to an account of its choosing or swap its drive tokens.

export enum FlowKind {
  Login = 'login',
  Aliyun = 'aliyun',
  Baidu = 'baidu',
}

export const LINK_PREFIX: Record<FlowKind, string> = {
  [FlowKind.Login]: 'corvelin://authorized_sonrel',
  [FlowKind.Aliyun]: 'corvelin://authorized_aliyun_drive',
  [FlowKind.Baidu]: 'corvelin://authorized_baidu_drive',
}

export interface DeepLink {
  kind: FlowKind
  params: URLSearchParams
}

// The query is the part after the first "?" and before any further "?".
export function link_query(url: string): URLSearchParams {
  const parts = url.split('?')
  return new URLSearchParams(parts.length > 1 ? parts[1] : '')
}

// Recognises a link by its beginning; null for any other text.
export function parse_deep_link(url: unknown): DeepLink | null {
  if (typeof url !== 'string') return null
  for (const kind of [FlowKind.Login, FlowKind.Aliyun, FlowKind.Baidu]) {
    if (url.startsWith(LINK_PREFIX[kind])) return { kind, params: link_query(url) }
  }
  return null
}

// A whole number from the leading digits ("7200s" gives 7200); absent when there are none.
export function leading_integer(text: string | null | undefined): number | undefined {
  const match = /^\s*(\d+)/.exec(text ?? '')
  return match ? Number.parseInt(match[1], 10) : undefined
}

export function param(params: URLSearchParams, key: string): string | undefined {
  return params.get(key) ?? undefined
}

// A browser flow left unanswered this long is over: a link that turns up later is not ours.
export const FLOW_LIFETIME_MS = 15 * 60 * 1000

interface PendingFlow {
  // The state value the authorisation request carried, null when it carried none.
  state: string | null
  startedAt: number
}

export class PendingFlows {
  private readonly m_flows = new Map<FlowKind, PendingFlow>()

  constructor(private readonly m_now: () => number = Date.now) {}

  // Marks a flow of the kind as started, with the state value its request carries (the drive
  // requests carry the account id, the login page none); a second start replaces the first.
  begin(kind: FlowKind, state: string | null = null): void {
    this.m_flows.set(kind, { state, startedAt: this.m_now() })
  }

  pending(kind: FlowKind): boolean {
    const flow = this.m_flows.get(kind)
    return flow !== undefined && this.m_now() - flow.startedAt <= FLOW_LIFETIME_MS
  }

  // True when the link may be acted on; the flow then ends. A link that carries a state must
  // carry the one its request was sent with.
  take(link: DeepLink): boolean {
    const flow = this.m_flows.get(link.kind)
    if (!flow || !this.pending(link.kind)) {
      this.m_flows.delete(link.kind)
      return false
    }
    const state = link.params.get('state')
    if (state !== null && state !== flow.state) return false
    this.m_flows.delete(link.kind)
    return true
  }
}

// For the life of the page: the marks outlive the settings screen.
export const pendingFlows = new PendingFlows()
