// Which hosts the side bar's tree and the welcome view show, and in what order.

export const UNGROUPED = '未分组';
const byNameZh = new Intl.Collator('zh-CN');

/** Hosts matching the filter (name, address, user, note and group, lower-cased). */
export function filterHosts(hosts, filter) {
  if (!filter) return hosts;
  return hosts.filter((h) => [h.name, h.addr, h.user, h.note, h.group].map((v) => v ?? '').join(' ').toLowerCase().includes(filter));
}

/** The groups to draw, in order, each with its sorted hosts. */
export function treeGroups(hosts, groups, filter) {
  const shown = filterHosts(hosts, filter);
  const out = [];
  for (const g of groups) {
    const list = shown.filter((h) => (h.group ?? '') === g);
    if (filter && !list.length) continue;
    out.push({ name: g, label: g, hosts: list });
  }
  const loose = shown.filter((h) => !h.group);
  if (loose.length) out.push({ name: '', label: UNGROUPED, hosts: loose });
  for (const g of out) g.hosts.sort((a, b) => byNameZh.compare(String(a.name), String(b.name)));
  return out;
}

/** The hosts for the welcome cards: the 12 used last, ties in list order. */
export function recentHosts(hosts, n = 12) {
  return hosts
    .map((h, i) => ({ h, i }))
    .sort((a, b) => (Number(b.h.lastUsed) || 0) - (Number(a.h.lastUsed) || 0) || a.i - b.i)
    .slice(0, n)
    .map((x) => x.h);
}

