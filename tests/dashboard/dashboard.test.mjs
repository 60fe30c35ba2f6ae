// The collector's dashboard in headless Chromium: sign-in, the charts and the table, the
// school filter, a school name holding a script tag, which must show as text and run nothing,
// and the school view with its flags, reached from the flag chart and filtered by flag.
// Screenshots of the overview and of the school view are left in NETCHECK_ARTIFACTS.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, writeFileSync, mkdirSync } from 'node:fs';
import { connect } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { chromium } from 'playwright-core';

const collectorBinary = process.env.NETCHECK_COLLECTOR_BINARY;
const artifacts = process.env.NETCHECK_ARTIFACTS ?? tmpdir();
const port = 48002;
const base = `http://127.0.0.1:${port}`;
const token = 'browser-test-token-0123456789abcdefghij';
const hostile = '<script>window.__ran = true</script><img src=x onerror="window.__ran=true">实验小学';

let collector;
let browser;

function waitForPort() {
  return new Promise((resolve, reject) => {
    const deadline = Date.now() + 10000;
    const attempt = () => {
      const socket = connect(port, '127.0.0.1', () => { socket.end(); resolve(); });
      socket.on('error', () => (Date.now() > deadline ? reject(new Error('collector did not start')) : setTimeout(attempt, 50)));
    };
    attempt();
  });
}

// A report with nothing wrong in it, but for what `changes` says.
async function submit(school, c4, changes = {}) {
  const record = {
    school, local_ip: '10.0.0.2', public_ip: '203.0.113.7', configured_dns: '10.0.0.1',
    interfaces_info: '网卡|10.0.0.2|10.0.0.1', routes: 'IPv4 Route Table\r\n0.0.0.0  0.0.0.0  10.0.0.1\r\n',
    outbound_if: '网卡 (10.0.0.2)', c4_result: c4, ...changes,
  };
  const response = await fetch(`${base}/api/client_submit`, { method: 'POST', body: JSON.stringify(record) });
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

async function signIn(page) {
  await page.goto(`${base}/dashboard`);
  await page.fill('input[name=token]', token);
  await page.click('button[type=submit]');
  await page.waitForURL(`${base}/dashboard`);
}

test('sign-in, chart, table, filter, and hostile text shown as text', async () => {
  const page = await browser.newPage();
  const dialogs = [];
  page.on('dialog', (d) => { dialogs.push(d.message()); d.dismiss(); });

  const first = await page.goto(`${base}/dashboard`);
  assert.equal(first.status(), 401);
  await page.fill('input[name=token]', 'wrong');
  await page.click('button[type=submit]');
  assert.match(await page.textContent('body'), /令牌不正确/);
  await page.fill('input[name=token]', token);
  await page.click('button[type=submit]');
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

  // A school's row leads to that school's own reports.
  await page.click('#schools td.school a >> nth=0');
  await page.waitForURL(/exact=1/);
  assert.deepEqual(await page.locator('#latest td.school').allTextContents(), ['北京四中']);
  await page.close();
});
