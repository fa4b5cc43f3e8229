// What every browser check script shares: failures collected as they are found, Debian's chromium
// started headless in a profile of its own, and one deadline for the whole run.

import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

const failures = [];

export const check = (ok, what) => {
    if (!ok) {
        failures.push(what);
        console.log(`FAIL ${what}`);
    }
};

// Runs `body` with the browser's page, then ends the process: 0 when every check held (after
// printing `passed`), 1 when one failed, 2 when the run outlived `deadlineMs`. Each step waits
// `stepTimeoutMs` at most; `launch` adds options and `args` to the browser's start.
export async function runInBrowser({ deadlineMs, stepTimeoutMs, launch = {}, args = [] }, body, passed) {
    const userDataDir = mkdtempSync(join(tmpdir(), 'tandrel-chromium-'));
    const watchdog = setTimeout(() => {
        console.log(`FAIL the run did not finish within ${deadlineMs} ms`);
        process.exit(2);
    }, deadlineMs);
    let context;
    try {
        context = await chromium.launchPersistentContext(userDataDir, {
            executablePath: '/usr/bin/chromium',
            headless: true,
            timeout: stepTimeoutMs,
            args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
                '--disable-background-networking', '--disable-component-update', '--disable-sync',
                ...args],
            ...launch,
        });
        context.setDefaultTimeout(stepTimeoutMs);
        context.setDefaultNavigationTimeout(stepTimeoutMs);
        const page = context.pages()[0] ?? await context.newPage();
        page.on('pageerror', (error) => check(false, `script error on the page: ${error.message}`));
        await body(page);
    } catch (error) {
        check(false, `unexpected: ${error.stack ?? error}`);
    } finally {
        if (context)
            await context.close().catch(() => {});
        rmSync(userDataDir, { recursive: true, force: true });
        clearTimeout(watchdog);
    }
    console.log(failures.length === 0 ? passed : `${failures.length} checks failed`);
    process.exit(failures.length === 0 ? 0 : 1);
}
