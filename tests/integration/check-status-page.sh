#!/bin/sh
# Looks at the download status page as a browser shows it: a relay on a scratch state root seeded
# with one action per state (SeedDownloadStatus), then headless chromium dumps the page's DOM and
# takes a screenshot from 127.0.0.1. Checks that the four headings come in order, that the one
# retry link is action 5's, and that the hostile URL is text and made no element. Keeps the DOM,
# the screenshot and the relay's log in BUILD/status-page/. Usage: check-status-page.sh BUILD
set -eu
build=$(cd "${1:-build}" && pwd)
out="$build/status-page"
rm -rf "$out"
mkdir -p "$out"
root=$(mktemp -d)
relay=""
finish() {
  if [ -n "$relay" ]; then
    kill -TERM "$relay" 2>/dev/null || true
    wait "$relay" 2>/dev/null || true
  fi
  cp "$root/logfile.txt" "$out/relay-log.txt" 2>/dev/null || true
  rm -rf "$root"
}
trap finish EXIT
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
page="http://127.0.0.1:$port/cgi-bin/qzenterprise/VYDMirrorRequest.exe"

VYD_ROOT="$root" "$build/tests/integration/SeedDownloadStatus" before "$port"
VYD_ROOT="$root" "$build/Relay/VYDRelay" -d > "$out/relay-output.txt" 2>&1 &
relay=$!
tries=0
until curl -sf -o /dev/null "$page/-version"; do
  tries=$((tries + 1))
  if [ "$tries" -ge 600 ] || ! kill -0 "$relay" 2>/dev/null; then
    echo "the relay did not answer on port $port; see $out/relay-output.txt" >&2
    exit 1
  fi
  sleep 0.1
done
VYD_ROOT="$root" "$build/tests/integration/SeedDownloadStatus" after

browser="chromium --headless --no-sandbox --disable-gpu --user-data-dir=$root/chromium"
$browser --dump-dom "$page" > "$out/page-dom.html" 2> "$out/chromium.txt"
$browser --window-size=1024,768 --screenshot="$out/status-page.png" "$page" \
  >> "$out/chromium.txt" 2>&1

python3 - "$out/page-dom.html" <<'CHECK'
import sys
from html.parser import HTMLParser

class Page(HTMLParser):
    def __init__(self):
        super().__init__()
        self.tags, self.text, self.bold, self.anchors = [], [], [], []
        self.in_bold = self.in_anchor = None

    def handle_starttag(self, tag, attrs):
        self.tags.append(tag)
        if tag == "b":
            self.in_bold = ""
        if tag == "a":
            self.in_anchor = [dict(attrs).get("href", ""), ""]

    def handle_endtag(self, tag):
        if tag == "b" and self.in_bold is not None:
            self.bold.append(self.in_bold)
            self.in_bold = None
        if tag == "a" and self.in_anchor is not None:
            self.anchors.append(tuple(self.in_anchor))
            self.in_anchor = None

    def handle_data(self, data):
        self.text.append(data)
        if self.in_bold is not None:
            self.in_bold += data
        if self.in_anchor is not None:
            self.in_anchor[1] += data

page = Page()
page.feed(open(sys.argv[1], encoding="utf-8").read())
problems = []
if page.bold != ["Failed:", "Ready:", "In process:", "Pending:"]:
    problems.append("headings %r" % page.bold)
retries = [a for a in page.anchors if a[1] == "Retry Mirror Request"]
if len(retries) != 1 or not retries[0][0].endswith("/-retry?id=5"):
    problems.append("retry links %r" % retries)
if "script" in page.tags:
    problems.append("the hostile URL made an element")
if "http://h/<script>x</script>" not in "".join(page.text):
    problems.append("the hostile URL is not shown as text")
for action in ("Action: 5", "Action: 6", "Action: 7 downloading", "Action: 8"):
    if action not in "".join(page.text):
        problems.append("missing " + action)
if problems:
    print("status page check failed: " + "; ".join(problems), file=sys.stderr)
    sys.exit(1)
print("status page check passed")
CHECK
echo "DOM: $out/page-dom.html, screenshot: $out/status-page.png"
