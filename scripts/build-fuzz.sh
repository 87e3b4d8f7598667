#!/usr/bin/env bash
# Configures and builds the fuzz tree build-fuzz: clang, libFuzzer, AddressSanitizer
# and UndefinedBehaviorSanitizer over the libraries, and the fuzz targets.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh build-fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DOSTREL_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
