// The collector's dashboard in headless Chromium: sign-in, the charts and the table, the
// school filter, a school name holding a script tag, which must show as text and run nothing,
// the school view with its flags, reached from the flag chart and filtered by flag, and, with a
// roster, the overview's completion by 片区 leading to the schools that have not reported, and a
// 片区 head's account, made on the command line, signed in by name and password, who sees only her
// 片区's schools. Screenshots of the overviews and of the school views are left in NETCHECK_ARTIFACTS.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, writeFileSync, mkdirSync } from 'node:fs';
import { connect } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { chromium } from 'playwright-core';

const collectorBinary = process.env.NETCHECK_COLLECTOR_BINARY;
const artifacts = process.env.NETCHECK_ARTIFACTS ?? tmpdir();
const port = 28035;
const base = `http://127.0.0.1:${port}`;
const token = 'browser-test-token-0123456789abcdefghij';
const hostile = '<script>window.__ran = true</script><img src=x onerror="window.__ran=true">实验小学';

let collector;
let browser;

function waitForPort(on = port) {
  return new Promise((resolve, reject) => {
    const deadline = Date.now() + 10000;
    const attempt = () => {
      const socket = connect(on, '127.0.0.1', () => { socket.end(); resolve(); });
      socket.on('error', () => (Date.now() > deadline ? reject(new Error('collector did not start')) : setTimeout(attempt, 50)));
    };
    attempt();
  });
}

// A report with nothing wrong in it, but for what `changes` says.
async function submit(school, c4, changes = {}, to = base) {
  const record = {
    school, local_ip: '10.0.0.2', public_ip: '203.0.113.7', configured_dns: '10.0.0.1',
    interfaces_info: '网卡|10.0.0.2|10.0.0.1', routes: 'IPv4 Route Table\r\n0.0.0.0  0.0.0.0  10.0.0.1\r\n',
    outbound_if: '网卡 (10.0.0.2)', c4_result: c4, ...changes,
  };
  const response = await fetch(`${to}/api/client_submit`, { method: 'POST', body: JSON.stringify(record) });
  assert.equal(response.status, 200);
}

before(async () => {
  const dir = mkdtempSync(join(tmpdir(), 'netcheck-dashboard-'));
  writeFileSync(join(dir, 'token'), `${token}\n`);
  writeFileSync(join(dir, 'ranges'), '203.0.113.0/24 联通\n198.51.100.0/24 电信\n');
  mkdirSync(artifacts, { recursive: true });
  collector = spawn(collectorBinary, ['--plain-http', '--listen', `127.0.0.1:${port}`,
    '--database', `sqlite:${join(dir, 'reports.db')}`, '--token-file', join(dir, 'token'),
    '--carrier-ranges', join(dir, 'ranges'), '--utc-offset', '+08:00'], { stdio: 'inherit' });
  await waitForPort();
  await submit('北京四中', '221.0.0.130 (联通)');
  await submit(hostile, '112.0.0.139 (移动)');
  await submit('上海中学', '218.0.0.189 (电信), 221.0.0.130 (联通)');
  await submit('第二中学', '解析失败: lookup probe.example: no such host', { routes: '无法获取路由表' });
  await submit('第二中学', '解析失败: lookup probe.example: no such host');

  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
});

after(async () => {
  await browser?.close();
  collector?.kill();
});

async function signIn(page, at = base) {
  await page.goto(`${at}/dashboard`);
  await page.fill('input[name=token]', token);
  await page.click('form:has(input[name=token]) button');
  await page.waitForURL(`${at}/dashboard`);
}

test('sign-in, chart, table, filter, and hostile text shown as text', async () => {
  const page = await browser.newPage();
  const dialogs = [];
  page.on('dialog', (d) => { dialogs.push(d.message()); d.dismiss(); });

  const first = await page.goto(`${base}/dashboard`);
  assert.equal(first.status(), 401);
  await page.fill('input[name=token]', 'wrong');
  await page.click('form:has(input[name=token]) button');
  assert.match(await page.textContent('body'), /令牌不正确/);
  await page.fill('input[name=token]', token);
  await page.click('form:has(input[name=token]) button');
  await page.waitForURL(`${base}/dashboard`);

  assert.equal(await page.textContent('#total'), '5');
  // 电信, 联通, 移动, and 无结果 for the two failed probes
  assert.equal(await page.locator('#carrier-chart svg rect').count(), 4);
  assert.match(await page.textContent('#carrier-chart svg'), /联通.*2/s);
  assert.equal(await page.locator('#latest tr').count(), 6);  // the heading and five reports
  const schools = await page.locator('#latest td.school').allTextContents();
  assert.ok(schools.includes(hostile), `the hostile name shown as it was sent: ${schools}`);
  assert.equal(await page.evaluate(() => window.__ran), undefined);
  assert.equal(await page.locator('#latest img').count(), 0);
  assert.deepEqual(dialogs, []);

  await page.fill('input[name=school]', '北京');
  await page.click('form[action="/dashboard"] button');
  await page.waitForURL(/school=/);
  assert.deepEqual(await page.locator('#latest td.school').allTextContents(), ['北京四中']);

  await page.click('#latest a');
  assert.match(await page.textContent('pre'), /IPv4 Route Table/);
  await page.close();
});

// The rows of the school view: each school's name and its flags.
async function schoolRows(page) {
  return page.locator('#schools tr:has(td)').evaluateAll((rows) => rows.map((row) => [
    row.querySelector('td.school').textContent,
    [...row.querySelectorAll('td.flags .flag')].map((flag) => flag.textContent),
  ]));
}

test('the school view: flags, the flag chart leading to it, a filter by flag, the order', async () => {
  const page = await browser.newPage();
  await signIn(page);
  // The overview's flag chart: 第二中学's probe failed; 上海中学's exit (联通) is not 电信 alone,
  // but 联通 is among its answers, so it is only 多运营商解析; the hostile school resolved through
  // 移动 while its exit is 联通.
  const flagChart = await page.textContent('#flag-chart svg');
  assert.match(flagChart, /解析拨测失败1/);
  assert.match(flagChart, /多运营商解析1/);
  assert.match(flagChart, /DNS 与出口运营商不一致1/);
  assert.match(flagChart, /未取得路由表0/);  // 第二中学's latest report has its routes
  await page.screenshot({ path: join(artifacts, 'dashboard.png'), fullPage: true });

  await page.click('#flag-chart a[href*="flag=DNS"]');
  await page.waitForURL(/\/dashboard\/schools\?flag=DNS/);
  assert.deepEqual(await schoolRows(page), [[hostile, ['DNS 与出口运营商不一致']]]);
  assert.equal(await page.inputValue('select[name=flag]'), 'DNS 与出口运营商不一致');

  await page.click('a[href="/dashboard"]');
  await page.click('#school-view');
  await page.waitForURL(`${base}/dashboard/schools`);
  const all = [
    ['第二中学', ['解析拨测失败']],
    ['上海中学', ['多运营商解析']],
    [hostile, ['DNS 与出口运营商不一致']],
    ['北京四中', []],
  ];
  assert.deepEqual(await schoolRows(page), all);
  assert.equal(await page.textContent('#schools tr:has(td) td.reports'), '2');
  assert.match(await page.textContent('#shown'), /共 4 所学校/);
  assert.match(await page.textContent('#schools'), /\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \+08:00/);
  assert.equal(await page.evaluate(() => window.__ran), undefined);
  await page.screenshot({ path: join(artifacts, 'schools.png'), fullPage: true });

  await page.selectOption('select[name=flag]', '解析拨测失败');
  await page.click('form[action="/dashboard/schools"] button');
  await page.waitForURL(/flag=/);
  assert.deepEqual(await schoolRows(page), [['第二中学', ['解析拨测失败']]]);

  await page.goto(`${base}/dashboard/schools`);
  await page.click('#order');
  await page.waitForURL(/order=oldest/);
  assert.deepEqual(await schoolRows(page), [...all].reverse());

  // A school's row leads to that school's own page and its reports.
  await page.click('#schools td.school a >> nth=0');
  await page.waitForURL(/\/dashboard\/school\?name=/);
  assert.equal(await page.locator('h1').textContent(), '北京四中');
  assert.equal(await page.locator('#reports tr:has(td)').count(), 1);
  await page.close();
});

// The rows of the school view by the roster: each school's id, name and status.
async function rosterRows(page) {
  return page.locator('#schools tr:has(td)').evaluateAll((rows) => rows.map((row) => [
    row.querySelector('td.id').textContent, row.querySelector('td.school').textContent,
    row.querySelector('td.status').textContent,
  ]));
}

test('the roster: completion by 片区, a bar leading to the schools that have not reported', async () => {
  // A collector of its own, with a roster of two 片区, as a spreadsheet saves it.
  const rosterPort = 28036;
  const rosterBase = `http://127.0.0.1:${rosterPort}`;
  const dir = mkdtempSync(join(tmpdir(), 'netcheck-roster-'));
  writeFileSync(join(dir, 'token'), `${token}\n`);
  writeFileSync(join(dir, 'roster.csv'), '\uFEFF学校编号,学校名称,片区,别名\r\n'
    + 'E01,第一中学,东区,一中；县一中\r\nE02,实验小学,东区,实小\r\nE03,育才中学,东区,\r\n'
    + 'E04,城关小学,东区,\r\nW01,光明小学,西区,\r\nW02,红星中学,西区,\r\n');
  const rostered = spawn(collectorBinary, ['--plain-http', '--listen', `127.0.0.1:${rosterPort}`,
    '--database', `sqlite:${join(dir, 'reports.db')}`, '--token-file', join(dir, 'token'),
    '--roster', join(dir, 'roster.csv'), '--utc-offset', '+08:00'], { stdio: 'inherit' });
  try {
    await waitForPort(rosterPort);
    await submit('县一中', '221.0.0.130 (联通)', {}, rosterBase);  // an alias
    await submit('城关　小学', '221.0.0.130 (联通)', {}, rosterBase);  // an ideographic space inside
    await submit('光明小学', '221.0.0.130 (联通)', {}, rosterBase);
    await submit('红星中学校', '221.0.0.130 (联通)', {}, rosterBase);  // no school's name
    const page = await browser.newPage();
    await signIn(page, rosterBase);
    assert.equal(await page.textContent('#completion'), '已上报 3 / 6 所学校 · 未上报的学校 · 1 个名称未对应名册');
    const bars = await page.locator('#area-chart g.area').evaluateAll((areas) => areas.map((area) => [
      area.querySelector('text').textContent, area.querySelector('text:last-of-type').textContent,
      area.querySelectorAll('a.done').length, area.querySelectorAll('a.not-done').length,
    ]));
    assert.deepEqual(bars, [['东区', '2 / 4', 1, 1], ['西区', '1 / 2', 1, 1]]);
    await page.screenshot({ path: join(artifacts, 'roster.png'), fullPage: true });

    await page.click('#area-chart g.area:has(text:text-is("东区")) a.not-done');
    await page.waitForURL(/\/dashboard\/schools\?/);
    const url = new URL(page.url());
    assert.deepEqual([url.searchParams.get('area'), url.searchParams.get('status')], ['东区', 'missing']);
    assert.deepEqual(await rosterRows(page), [['E02', '实验小学', '未上报'], ['E03', '育才中学', '未上报']]);
    assert.equal(await page.inputValue('select[name=area]'), '东区');
    assert.equal(await page.inputValue('select[name=status]'), 'missing');
    assert.match(await page.textContent('#shown'), /共 2 所学校/);
    await page.screenshot({ path: join(artifacts, 'missing.png'), fullPage: true });
    await page.close();
  } finally {
    rostered.kill();
  }
});

// A collector whose clock starts at `moment` (UTC) and runs on, under faketime; its timers keep
// the real clock.
function collectorAt(moment, args) {
  return spawn(collectorBinary, args, {
    stdio: 'inherit',
    env: {
      ...process.env, LD_PRELOAD: '/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1',
      FAKETIME: `@${moment}`, TZ: 'UTC', FAKETIME_DONT_FAKE_MONOTONIC: '1',
      ASAN_OPTIONS: [process.env.ASAN_OPTIONS, 'verify_asan_link_order=0'].filter(Boolean).join(':'),
    },
  });
}

test('rounds: the round on time, late and missing by 片区, and one school across the rounds', async () => {
  const roundsPort = 28037;
  const roundsBase = `http://127.0.0.1:${roundsPort}`;
  const dir = mkdtempSync(join(tmpdir(), 'netcheck-rounds-'));
  writeFileSync(join(dir, 'token'), `${token}\n`);
  writeFileSync(join(dir, 'roster.csv'), '学校编号,学校名称,片区,别名\n'
    + 'E01,第一中学,东区,一中\nE02,实验小学,东区,\nE03,育才中学,东区,\n'
    + 'W01,光明小学,西区,\nW02,红星中学,西区,\n');
  writeFileSync(join(dir, 'rounds.csv'), '轮次,开始,截止\n秋季第1轮,2026-09-01,2026-09-11\n'
    + '秋季第2轮,2026-11-02,2026-11-13\n');
  const args = ['--plain-http', '--listen', `127.0.0.1:${roundsPort}`,
    '--database', `sqlite:${join(dir, 'reports.db')}`, '--token-file', join(dir, 'token'),
    '--roster', join(dir, 'roster.csv'), '--rounds', join(dir, 'rounds.csv'),
    '--utc-offset', '+08:00'];
  const noRoutes = { routes: '无法获取路由表' };
  // The reports of each moment, each moment a collector of its own on the one database.
  const moments = [
    ['2026-09-02 02:00:00', [['一中', noRoutes], ['实验小学', {}], ['光明小学', {}]]],
    ['2026-09-14 02:00:00', [['红星中学', noRoutes]]],                         // late
    ['2026-11-03 02:00:00', [['第一中学', {}], ['实验小学', noRoutes]]],        // fixed, new
    ['2026-11-20 02:00:00', [['光明小学', {}]]],                               // late
  ];
  let running;
  try {
    for (const [moment, reports] of moments) {
      running = collectorAt(moment, args);
      await waitForPort(roundsPort);
      for (const [school, changes] of reports)
        await submit(school, '221.0.0.130 (联通)', changes, roundsBase);
      running.kill();
      await new Promise((resolve) => running.once('exit', resolve));
    }
    running = collectorAt('2026-11-25 02:00:00', args);
    await waitForPort(roundsPort);
    const page = await browser.newPage();
    await signIn(page, roundsBase);
    assert.equal(await page.inputValue('form.round select[name=round]'), '秋季第2轮');
    assert.match(await page.textContent('#round-completion'),
      /^按时上报 2 · 逾期上报 1 · 未上报 2 \/ 5 所学校 · 上轮已上报 4 所/);
    const bars = await page.locator('#area-chart g.area').evaluateAll((areas) => areas.map((area) => [
      area.querySelector('text').textContent, area.querySelector('text:last-of-type').textContent,
      ...['on-time', 'late', 'missing'].map((kind) => area.querySelectorAll(`a.${kind}`).length),
    ]));
    assert.deepEqual(bars, [['东区', '2 / 3（上轮 2 / 3）', 1, 0, 1], ['西区', '1 / 2（上轮 2 / 2）', 0, 1, 1]]);
    const routes = await page.locator('#round-flags tr:has(td:text-is("未取得路由表")) td').allTextContents();
    assert.deepEqual(routes, ['未取得路由表', '1', '2', '1', '1']);
    await page.screenshot({ path: join(artifacts, 'rounds.png'), fullPage: true });

    // The round's new problem leads to the school where it is new, and on to its own page.
    await page.click('#round-flags tr:has(td:text-is("未取得路由表")) a.new');
    await page.waitForURL(/change=new/);
    assert.deepEqual(await rosterRows(page), [['E02', '实验小学', '按时上报']]);
    await page.click('#schools td.school a');
    await page.waitForURL(/\/dashboard\/school\?id=E02/);
    const rounds = await page.locator('#rounds tr:has(td)').evaluateAll((rows) => rows.map((row) =>
      [...row.querySelectorAll('td')].map((cell, i) => (i === 2 ? cell.textContent !== '' : cell.textContent))));
    assert.deepEqual(rounds, [['秋季第2轮', '按时上报', true, '未取得路由表', '新出现：未取得路由表'],
      ['秋季第1轮', '按时上报', true, '', '上轮未上报']]);
    assert.equal(await page.locator('#flag-history g.report').count(), 2);
    await page.screenshot({ path: join(artifacts, 'school.png'), fullPage: true });
    await page.close();
  } finally {
    running?.kill();
  }
});

test('a 片区 head signed in by name and password sees her 片区\'s schools and no other', async () => {
  const areaPort = 28038;
  const areaBase = `http://127.0.0.1:${areaPort}`;
  const dir = mkdtempSync(join(tmpdir(), 'netcheck-area-'));
  const database = `sqlite:${join(dir, 'reports.db')}`;
  writeFileSync(join(dir, 'token'), `${token}\n`);
  writeFileSync(join(dir, 'roster.csv'), '学校编号,学校名称,片区,别名\n'
    + 'E01,第一中学,东区,一中\nE02,实验小学,东区,\nE03,育才中学,东区,\n'
    + 'W01,光明小学,西区,\nW02,红星中学,西区,\nW03,向阳小学,西区,\n');
  const west = ['光明小学', '红星中学', '向阳小学'];
  const running = spawn(collectorBinary, ['--plain-http', '--listen', `127.0.0.1:${areaPort}`,
    '--database', database, '--token-file', join(dir, 'token'), '--roster', join(dir, 'roster.csv'),
    '--utc-offset', '+08:00'], { stdio: 'inherit' });
  try {
    await waitForPort(areaPort);
    // 东区: two of three schools, three reports; 西区: all three; and a name that is no school's.
    await submit('一中', '221.0.0.130 (联通)', {}, areaBase);
    await submit('第一中学', '221.0.0.130 (联通)', {}, areaBase);
    await submit('育才中学', '解析失败: lookup probe.example: no such host', {}, areaBase);
    for (const school of west) await submit(school, '112.0.0.139 (移动)', {}, areaBase);
    await submit('无名学校', '221.0.0.130 (联通)', {}, areaBase);

    // The account made while the collector runs, on its database, the password on standard input.
    const password = 'dongqu-passphrase-2026';
    const made = spawnSync(collectorBinary, ['account', 'add', '张东', '--role', 'area', '--areas', '东区',
      '--database', database], { input: `${password}\n`, encoding: 'utf8' });
    assert.equal(made.status, 0, `account add: ${made.stderr}`);

    const page = await browser.newPage();
    await page.goto(`${areaBase}/dashboard`);
    await page.fill('input[name=name]', '张东');
    await page.fill('input[name=password]', password);
    await page.click('form:has(input[name=password]) button');
    await page.waitForURL(`${areaBase}/dashboard`);
    assert.equal(await page.textContent('#signed-in'), '已登录：张东（片区负责人：东区）');
    assert.equal(await page.textContent('#total'), '3');
    assert.equal(await page.textContent('#completion'), '已上报 2 / 3 所学校 · 未上报的学校');
    assert.equal(await page.locator('#unmatched, a[href="/dashboard/unmatched"]').count(), 0);
    const bars = await page.locator('#area-chart g.area').evaluateAll((areas) => areas.map((area) => [
      area.querySelector('text').textContent, area.querySelector('text:last-of-type').textContent,
    ]));
    assert.deepEqual(bars, [['东区', '2 / 3']]);
    assert.equal(await page.locator('#latest tr:has(td)').count(), 3);
    const overview = await page.textContent('body');
    for (const name of [...west, '西区', '无名学校'])
      assert.ok(!overview.includes(name), `${name} on her overview`);
    await page.screenshot({ path: join(artifacts, 'area-overview.png'), fullPage: true });

    await page.click('#school-view');
    await page.waitForURL(`${areaBase}/dashboard/schools`);
    assert.deepEqual(await rosterRows(page),
      [['E01', '第一中学', '已上报'], ['E02', '实验小学', '未上报'], ['E03', '育才中学', '已上报']]);
    assert.deepEqual(await page.locator('select[name=area] option').allTextContents(), ['全部', '东区']);
    const schools = await page.textContent('body');
    for (const name of [...west, '西区', '无名学校'])
      assert.ok(!schools.includes(name), `${name} in her school view`);
    await page.screenshot({ path: join(artifacts, 'area-schools.png'), fullPage: true });

    // Her own school's page opens; another 片区's is not there for her.
    assert.equal((await page.goto(`${areaBase}/dashboard/school?id=E01`)).status(), 200);
    assert.equal(await page.locator('h1').textContent(), '第一中学');
    const other = await page.goto(`${areaBase}/dashboard/school?id=W01`);
    assert.equal(other.status(), 404);
    assert.ok(!(await page.textContent('body')).includes('光明小学'));
    await page.close();
  } finally {
    running.kill();
  }
});

// What keeps a page from being read or used at one width: sideways scrolling of the page itself,
// text under 14 px, links, buttons and fields under 40 px to tap, and at a desk a school's name
// broken over lines. Each finding names the page and the element.
async function layoutFaults(page, desk) {
  return page.evaluate((desk) => {
    const faults = [];
    const name = (el) => `${el.tagName.toLowerCase()}${el.id ? `#${el.id}` : ''}${el.className && typeof el.className === 'string' ? `.${el.className}` : ''} "${(el.textContent ?? '').trim().slice(0, 20)}"`;
    const shown = (el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden';
    if (document.documentElement.scrollWidth > window.innerWidth)
      faults.push(`page ${document.documentElement.scrollWidth} px wide in ${window.innerWidth}`);
    for (const el of document.querySelectorAll('body *')) {
      if (!shown(el) || el.closest('title, option')) continue;
      const text = [...el.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim());
      if (text && parseFloat(getComputedStyle(el).fontSize) < 14)
        faults.push(`text of ${getComputedStyle(el).fontSize}: ${name(el)}`);
    }
    for (const el of document.querySelectorAll('a, button, select, input:not([type=hidden])'))
      if (shown(el) && el.getBoundingClientRect().height < 40)
        faults.push(`${Math.round(el.getBoundingClientRect().height)} px to tap: ${name(el)}`);
    if (desk) {
      for (const el of document.querySelectorAll('td.school, ul.names li')) {
        const lines = new Set();
        const texts = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
        for (let node = texts.nextNode(); node; node = texts.nextNode()) {
          const range = document.createRange();
          range.selectNodeContents(node);
          for (const r of range.getClientRects()) lines.add(Math.round(r.top));
        }
        if (lines.size > 1) faults.push(`a name on ${lines.size} lines: ${name(el)}`);
      }
    }
    return faults;
  }, desk);
}

test('every page reads on a phone and at a desk, with 300 schools in four 片区', async () => {
  const layoutPort = 28049;
  const layoutBase = `http://127.0.0.1:${layoutPort}`;
  const dir = mkdtempSync(join(tmpdir(), 'netcheck-layout-'));
  writeFileSync(join(dir, 'token'), `${token}\n`);
  writeFileSync(join(dir, 'ranges'), '203.0.113.0/24 联通\n198.51.100.0/24 电信\n');
  const areas = ['青山区', '江南片区', '城东片区', '高新技术产业开发区'];
  const kinds = ['第一中学', '实验小学', '外国语学校', '第四十七中学', '职业技术学校'];
  let roster = '学校编号,学校名称,片区,别名\n';
  const names = [];
  for (let i = 0; i < 300; ++i) {
    const name = `${areas[i % 4]}${'东西南北'[i % 4]}${Math.floor(i / 4) + 1}号${kinds[i % kinds.length]}`;
    names.push(name);
    roster += `S${String(i + 1).padStart(3, '0')},${name},${areas[i % 4]},${i % 10 === 0 ? `${name}（本部）` : ''}\n`;
  }
  writeFileSync(join(dir, 'roster.csv'), roster);
  writeFileSync(join(dir, 'rounds.csv'), '轮次,开始,截止\n春季第1轮,2026-03-02,2026-03-13\n'
    + '春季第2轮,2026-05-11,2026-05-22\n');
  const args = ['--plain-http', '--listen', `127.0.0.1:${layoutPort}`,
    '--database', `sqlite:${join(dir, 'reports.db')}`, '--token-file', join(dir, 'token'),
    '--carrier-ranges', join(dir, 'ranges'), '--roster', join(dir, 'roster.csv'),
    '--rounds', join(dir, 'rounds.csv'), '--utc-offset', '+08:00'];
  // The first round: 200 schools, some under their alias; the second: 150, and names of no school.
  const moments = [
    ['2026-03-03 02:00:00', names.slice(0, 200).map((n, i) => (i % 10 === 0 ? `${n}（本部）` : n))],
    ['2026-05-12 02:00:00', [...names.slice(100, 250), '不在名册里的一所学校', '青山区某某学校']],
  ];
  let running;
  try {
    for (const [moment, schools] of moments) {
      running = collectorAt(moment, args);
      await waitForPort(layoutPort);
      for (const [i, school] of schools.entries())
        await submit(school, i % 3 ? '221.0.0.130 (联通)' : '112.0.0.139 (移动)',
          i % 7 ? {} : { routes: '无法获取路由表', public_ip: '198.51.100.9' }, layoutBase);
      running.kill();
      await new Promise((resolve) => running.once('exit', resolve));
    }
    running = collectorAt('2026-05-14 02:00:00', args);
    await waitForPort(layoutPort);

    // Every page the collector lists, and the sign-in page.
    const listed = spawnSync(collectorBinary, ['routes'], { encoding: 'utf8' }).stdout.trim().split('\n')
      .map((line) => line.split('\t')).filter(([, kind]) => kind === 'page').map(([path]) => path);
    const query = { '/dashboard/school': '?id=S102', '/dashboard/report': '?id=1' };
    const pages = listed.map((path) => path + (query[path] ?? ''));
    pages.push('/dashboard/schools?status=missing', '/dashboard?round=all');
    const faults = [];
    for (const [label, viewport] of [['phone', { width: 390, height: 844 }], ['desk', { width: 1366, height: 768 }]]) {
      const context = await browser.newContext({ viewport });
      const page = await context.newPage();
      await page.goto(`${layoutBase}/dashboard`);
      faults.push(...(await layoutFaults(page, label === 'desk')).map((f) => `${label} sign-in: ${f}`));
      await page.screenshot({ path: join(artifacts, `layout-${label}-sign-in.png`), fullPage: true });
      await page.fill('input[name=token]', token);
      await page.click('form:has(input[name=token]) button');
      await page.waitForURL(`${layoutBase}/dashboard`);
      for (const path of pages) {
        const response = await page.goto(layoutBase + path);
        assert.equal(response.status(), 200, path);
        faults.push(...(await layoutFaults(page, label === 'desk')).map((f) => `${label} ${path}: ${f}`));
        const file = path.replace(/^\/dashboard\/?/, '').replace(/[^\w]+/g, '-') || 'overview';
        await page.screenshot({ path: join(artifacts, `layout-${label}-${file}.png`), fullPage: true });
        await page.screenshot({ path: join(artifacts, `layout-${label}-${file}-first-screen.png`) });
      }
      await context.close();
    }
    assert.deepEqual(faults, []);
  } finally {
    running?.kill();
  }
});
