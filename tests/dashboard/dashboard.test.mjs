// The collector's dashboard in headless Chromium: sign-in, the chart and the table, the
// school filter, and a school name holding a script tag, which must show as text and run
// nothing. A screenshot is left in NETCHECK_ARTIFACTS.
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
const token = 'browser-test-token-0123456789';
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

async function submit(school, c4) {
  const fields = ['school', 'local_ip', 'public_ip', 'configured_dns', 'interfaces_info', 'routes', 'outbound_if', 'c4_result'];
  const record = Object.fromEntries(fields.map((f) => [f, '']));
  Object.assign(record, { school, c4_result: c4, routes: 'IPv4 Route Table\r\n0.0.0.0  0.0.0.0  10.0.0.1\r\n' });
  const response = await fetch(`${base}/api/client_submit`, { method: 'POST', body: JSON.stringify(record) });
  assert.equal(response.status, 200);
}

before(async () => {
  const dir = mkdtempSync(join(tmpdir(), 'netcheck-dashboard-'));
  writeFileSync(join(dir, 'token'), `${token}\n`);
  collector = spawn(collectorBinary, ['--plain-http', '--listen', `127.0.0.1:${port}`,
    '--database', `sqlite:${join(dir, 'reports.db')}`, '--token-file', join(dir, 'token')], { stdio: 'inherit' });
  await waitForPort();
  await submit('北京四中', '221.0.0.130 (联通)');
  await submit(hostile, '112.0.0.139 (移动)');
  await submit('上海中学', '218.0.0.189 (电信), 221.0.0.130 (联通)');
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

  assert.equal(await page.textContent('#total'), '3');
  assert.equal(await page.locator('svg rect').count(), 3);  // 电信, 联通, 移动
  assert.match(await page.textContent('svg'), /联通.*2/s);
  assert.equal(await page.locator('#latest tr').count(), 4);  // the heading and three reports
  const schools = await page.locator('#latest td.school').allTextContents();
  assert.ok(schools.includes(hostile), `the hostile name shown as it was sent: ${schools}`);
  assert.equal(await page.evaluate(() => window.__ran), undefined);
  assert.equal(await page.locator('#latest img').count(), 0);
  assert.deepEqual(dialogs, []);
  mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: join(artifacts, 'dashboard.png'), fullPage: true });

  await page.fill('input[name=school]', '北京');
  await page.click('form[action="/dashboard"] button');
  await page.waitForURL(/school=/);
  assert.deepEqual(await page.locator('#latest td.school').allTextContents(), ['北京四中']);

  await page.click('#latest a');
  assert.match(await page.textContent('pre'), /IPv4 Route Table/);
  await page.close();
});
