#!/usr/bin/env bash
# Installs the pinned npm packages of the end-to-end tests (tus-js-client,
# playwright-core) when node_modules is missing or package-lock.json has changed
# since the last install. Without node and npm it installs nothing and exits 0;
# the tests are then not registered either.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"

command -v node >/dev/null 2>&1 || { echo "e2e: node not found; npm packages NOT installed." >&2; exit 0; }
command -v npm >/dev/null 2>&1 || { echo "e2e: npm not found; npm packages NOT installed." >&2; exit 0; }

stamp=node_modules/.vandrel-lock.sha256
want=$(sha256sum package-lock.json | cut -d' ' -f1)
if [[ ! -d node_modules || ! -f $stamp || "$(cat "$stamp")" != "$want" ]]; then
  echo "e2e: installing npm packages (npm ci)"
  npm ci --no-audit --no-fund
  echo "$want" >"$stamp"
fi
