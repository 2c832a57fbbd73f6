#!/usr/bin/env bash
# Builds the web page into web/dist. Installs the pinned npm packages first
# when node_modules is missing or package-lock.json has changed since the last
# install. Without a usable node and npm it builds nothing and exits 0, so the
# service still builds (with an empty page bundle).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"

skip() {
  echo "web: $1; the web page is NOT built (web/dist is left as it is)." >&2
  exit 0
}

command -v node >/dev/null 2>&1 || skip "node not found"
command -v npm >/dev/null 2>&1 || skip "npm not found"
# The bundler needs node 20.19 or newer.
node -e 'const [a, b] = process.versions.node.split(".").map(Number); process.exit(a > 20 || (a === 20 && b >= 19) ? 0 : 1)' ||
  skip "node $(node --version) is too old (20.19 or newer is needed)"

stamp=node_modules/.vandrel-lock.sha256
want=$(sha256sum package-lock.json | cut -d' ' -f1)
if [[ ! -d node_modules || ! -f $stamp || "$(cat "$stamp")" != "$want" ]]; then
  echo "web: installing npm packages (npm ci)"
  npm ci --no-audit --no-fund
  echo "$want" >"$stamp"
fi

echo "web: building the page into web/dist"
npm run --silent build
