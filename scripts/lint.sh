#!/usr/bin/env bash
# clang-tidy (checks in .clang-tidy) and cppcheck over the project's own code,
# using the compile commands of a configured build. Fails on any finding.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
cd "$root"
files=$(git ls-files 'vesk/*.cc' 'net/*.cc' 'cmd/*.cc' 'tests/*.cc' 'fuzz/*.cc' | grep -v '^fuzz/' || true)
# The fuzz targets need libFuzzer's flags; they are checked in the fuzz build.
run-clang-tidy-14 -quiet -p "$build" $files >"$build/clang-tidy.log" 2>&1 || true
if grep -E '(warning|error):' "$build/clang-tidy.log"; then
  echo "clang-tidy: findings above"
  exit 1
fi
echo "clang-tidy: clean ($(echo $files | wc -w) files)"
cppcheck --quiet --error-exitcode=1 --std=c++20 --language=c++ --inline-suppr \
  --library=googletest --enable=warning,performance,portability -I . \
  --suppress=missingIncludeSystem --suppress=unmatchedSuppression \
  vesk net cmd tests fuzz
echo "cppcheck: clean"
