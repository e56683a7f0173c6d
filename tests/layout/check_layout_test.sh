#!/usr/bin/env bash
# Runs scripts/check-layout over small trees of its own: each planted breach
# must be reported with its file and line, and what is allowed must pass.
set -uo pipefail
script="$(cd "$(dirname "$0")/../.." && pwd)/scripts/check-layout"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0

# A tree with every module folder and one production file holding `$1`, in
# `$2` (launcher/app.cpp when not given).
tree() {
  local root="$work/$3"
  mkdir -p "$root/scripts"
  cp "$script" "$root/scripts/check-layout"
  for m in base platform net chunker manifest store publish install launcher tools/vornctl \
    tools/devserver tests; do
    mkdir -p "$root/$m"
  done
  mkdir -p "$(dirname "$root/$2")"
  printf '%s\n' '#include "base/error.h"' '' 'namespace vorn {' "$1" '}' >"$root/$2"
  echo "$root"
}

# expect NAME WANT(pass|fail) CODE [FILE]
expect() {
  local name="$1" want="$2" code="$3" file="${4:-launcher/app.cpp}"
  local root out status
  root="$(tree "$code" "$file" "$name")"
  out="$("$root/scripts/check-layout" 2>&1)"
  status=$?
  if [ "$want" = pass ] && [ "$status" -ne 0 ]; then
    echo "FAIL $name: refused: $out"
    failures=$((failures + 1))
  elif [ "$want" = fail ]; then
    if [ "$status" -eq 0 ]; then
      echo "FAIL $name: passed"
      failures=$((failures + 1))
    elif ! grep -q "^check-layout: $file:4: decides by an error's text" <<<"$out"; then
      echo "FAIL $name: the report does not name $file:4: $out"
      failures=$((failures + 1))
    fi
  fi
}

expect find fail 'bool f(const Error& e) { return e.text().find("timeout") != std::string::npos; }'
expect starts_with fail 'bool f(const Error& e) { return e.text().starts_with("dial tcp"); }'
expect contains fail 'bool f(const Result<int>& r) { return r.error().text().contains("401"); }'
expect equals fail 'bool f(const Error& e) { return e.text() == "context deadline exceeded"; }'
expect equals_left fail 'bool f(const Error& e) { return "not found" != e.text(); }'
expect what fail 'bool f(const Error& e) { return std::string(e.what()).find("space") == 0; }'
expect strstr fail 'bool f(const Error& e) { return strstr(e.what(), "no such host"); }'
expect stored fail 'bool f(const Error& e) { const std::string& t = e.text(); return t.find("x") == 0; }'
expect has_helper fail 'auto has = [](auto) { return true; }; bool g() { return has("timeout"); }'
expect other_module fail 'bool f(const Error& e) { return e.text().ends_with("refused"); }' \
  install/run.cpp
expect tool fail 'bool f(const Error& e) { return e.text().find("x") != 0; }' tools/vornctl/main.cpp

# Allowed: identities and payloads, texts passed on, and tests reading texts.
expect identity pass 'bool f(const Error& e) { return is(e, DeadlineExceeded); }'
expect passed_on pass 'std::string f(const Error& e) { return "update failed: " + e.text(); }'
expect in_a_test pass 'bool f(const Error& e) { return e.text().find("timeout") == 0; }' \
  launcher/app_test.cpp
expect in_the_sentences pass 'auto has = [](auto) { return true; }; bool g() { return has("timeout"); }' \
  launcher/friendly.cpp
expect in_a_fixture pass 'bool f(const Error& e) { return e.text() == "x"; }' install/test_env.h

if [ "$failures" -gt 0 ]; then
  echo "$failures failures"
  exit 1
fi
echo "check-layout refuses every planted breach"
