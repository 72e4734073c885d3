import { describe, expect, it } from 'vitest';
import { filterHosts, recentHosts, treeGroups } from './hostlist.js';

const h = (name, group, extra = {}) => ({ id: name, name, group, addr: '10.0.0.1', port: 22, user: 'root', note: '', ...extra });

describe('treeGroups', () => {
  const hosts = [h('web2', '站群'), h('web10', '站群'), h('db', '内网', { note: 'MySQL 主库' }), h('loose', '')];
  const groups = ['默认', '站群', '内网'];
  const shape = (g) => g.map((x) => [x.label, x.hosts.map((y) => y.name)]);

  it('lists every group (empty ones with no hosts) and the unnamed group last', () => {
    expect(shape(treeGroups(hosts, groups, ''))).toEqual([
      ['默认', []],
      ['站群', ['web10', 'web2']],
      ['内网', ['db']],
      ['未分组', ['loose']],
    ]);
  });

  it('drops groups without matches while filtering; the note matches too', () => {
    expect(shape(treeGroups(hosts, groups, 'mysql'))).toEqual([['内网', ['db']]]);
  });

  it('leaves out the unnamed group when no host lacks a group', () => {
    expect(shape(treeGroups(hosts.slice(0, 3), groups, '')).map((g) => g[0])).toEqual(['默认', '站群', '内网']);
  });

  it('filter matches across name, address, user and group', () => {
    expect(filterHosts(hosts, '站群').map((x) => x.name)).toEqual(['web2', 'web10']);
    expect(filterHosts(hosts, 'root').length).toBe(4);
  });
});

describe('recentHosts', () => {
  it('takes the 12 used last; equal times keep list order; missing counts as 0', () => {
    const list = Array.from({ length: 14 }, (_, i) => ({ id: `h${i}`, lastUsed: i === 3 ? 500 : i === 9 ? 900 : undefined }));
    const ids = recentHosts(list).map((x) => x.id);
    expect(ids.length).toBe(12);
    expect(ids.slice(0, 4)).toEqual(['h9', 'h3', 'h0', 'h1']);
  });
});
