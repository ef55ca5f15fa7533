// A CSS background-image value for an address: quoted and escaped, so an address from outside
// (a cover key's download link) cannot end the url() and add declarations of its own.
export function css_url(address: string): string {
  const escaped = address.replace(/[\\"]/g, (c) => `\\${c}`).replace(/[\n\r\f]/g, (c) => `\\${c.charCodeAt(0).toString(16)} `)
  return `url("${escaped}")`
}
