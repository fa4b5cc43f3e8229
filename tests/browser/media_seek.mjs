// Opens an audio file from tandrel's listing (show_html=true) in Debian's chromium, seeks near its
// end, and checks that the player gets there and plays on: the bytes of a late point have to come
// in a range, since the browser has not downloaded that far.
//
// Usage: node media_seek.mjs '<json>' where the JSON names the server and the file:
//   { "base": "http://127.0.0.1:PORT", "listing": "/?show_html=true", "name": "tone.wav",
//     "seconds": 180, "seekBeforeEnd": 5 }
// Exits 0 when every check holds; prints each failure and exits 1 otherwise.

import { check, runInBrowser } from './browser_run.mjs';

// The whole run, launch included, ends by then whatever happens.
const RUN_DEADLINE_MS = 180_000;
// One navigation, click or wait for the player.
const STEP_TIMEOUT_MS = 30_000;
// How far playing has to move on after the seek to count as playing.
const PLAYED_SECONDS = 0.5;

const config = JSON.parse(process.argv[2]);

async function run(page) {

    const listing = await page.goto(config.base + config.listing, { waitUntil: 'load' });
    check(listing && listing.status() === 200, `GET ${config.listing} answers 200`);
    const index = await page.evaluate((wanted) =>
        [...document.querySelectorAll('#rows a')].findIndex((a) => a.textContent === wanted), config.name);
    check(index >= 0, `the listing shows ${config.name}`);
    await Promise.all([page.waitForURL(`**/${config.name}?show_html=true`),
        page.locator('#rows a').nth(index).click()]);

    // The browser shows an audio file in a media element of its own.
    await page.waitForFunction(() => {
        const media = document.querySelector('video, audio');
        return media && media.readyState >= HTMLMediaElement.HAVE_METADATA;
    });
    const duration = await page.evaluate(() => document.querySelector('video, audio').duration);
    check(Math.abs(duration - config.seconds) < 1, `the player knows the length (got ${duration} s)`);

    const target = duration - config.seekBeforeEnd;
    await page.evaluate((at) => {
        const media = document.querySelector('video, audio');
        window.seekDone = new Promise((resolve) => media.addEventListener('seeked', resolve, { once: true }));
        media.currentTime = at;
    }, target);
    await page.evaluate(() => window.seekDone);
    await page.waitForFunction(() =>
        document.querySelector('video, audio').readyState >= HTMLMediaElement.HAVE_FUTURE_DATA);
    const at = await page.evaluate(() => document.querySelector('video, audio').currentTime);
    check(Math.abs(at - target) < 1, `the player stands at ${target} s after the seek (got ${at})`);

    await page.evaluate(() => document.querySelector('video, audio').play());
    await page.waitForFunction((from) => document.querySelector('video, audio').currentTime >= from,
        target + PLAYED_SECONDS);
    const played = await page.evaluate(() => {
        const media = document.querySelector('video, audio');
        return { error: media.error && media.error.message, time: media.currentTime };
    });
    check(!played.error, `the player reports no error (got ${played.error})`);
}

await runInBrowser({
    deadlineMs: RUN_DEADLINE_MS, stepTimeoutMs: STEP_TIMEOUT_MS,
    args: ['--autoplay-policy=no-user-gesture-required', '--mute-audio'],
}, run, 'all media checks passed');
