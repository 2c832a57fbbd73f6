#!/usr/bin/env bash
# Builds the web page into web/dist. Installs the pinned npm packages first
# when node_modules is missing or package-lock.json has changed since the last
# install. Without a usable node and npm it stops with an error naming what is
# missing: the server is not to be built without its page (see web/CMakeLists.txt).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"

fail() {
  echo "web: $1; the web page cannot be built. Install Debian's nodejs and npm (scripts/install-deps does)." >&2
  exit 1
}

command -v node >/dev/null 2>&1 || fail "node not found"
command -v npm >/dev/null 2>&1 || fail "npm not found"
# The bundler (vite 5) needs node 18 or newer: Debian 12's own nodejs (18.19) will do.
node -e 'process.exit(Number(process.versions.node.split(".")[0]) >= 18 ? 0 : 1)' ||
  fail "node $(node --version) is too old (18 or newer is needed)"

stamp=node_modules/.vandrel-lock.sha256
want=$(sha256sum package-lock.json | cut -d' ' -f1)
if [[ ! -d node_modules || ! -f $stamp || "$(cat "$stamp")" != "$want" ]]; then
  echo "web: installing npm packages (npm ci)"
  npm ci --no-audit --no-fund
  echo "$want" >"$stamp"
fi

echo "web: building the page into web/dist"
npm run --silent build
