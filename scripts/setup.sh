#!/usr/bin/env bash
# Installs the Debian packages the project needs (only those missing) and the
# browser-test driver from npm. Safe to run again: it does nothing when all is there.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  g++ cmake ninja-build pkg-config              # toolchain
  clang-format clang-tidy                       # house style and static analysis
  clang libclang-rt-14-dev                      # fuzz targets (libFuzzer, sanitizers)
  libboost-dev rapidjson-dev                    # HTTP server and JSON
  libjemalloc-dev                               # the server's allocator
  libssl-dev openssl                            # TLS, and certificates for its tests
  libnghttp2-dev                                # HTTP/2 framing
  libgtest-dev libgmock-dev libbenchmark-dev    # tests and benchmarks
  curl chromium                                 # end-to-end and browser tests
  wrk nginx-light python3                       # load benchmarks against a reference server
  haproxy                                       # several hosts behind a balancer: recipe and tests
  slowhttptest                                  # slow-client benchmark (bench/reliability)
  nghttp2-client python3-h2                     # HTTP/2 clients: end-to-end tests, h2load benchmarks
  fuse3 libfuse3-dev python3-pyfuse3            # the power-cut test's file system
  fio                                           # the disk's own limit, beside the upload benchmark
  help2man                                      # the man page, made from --help
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

# Node.js may come from elsewhere than Debian's packages (with npm inside it):
# ask for the commands, not the packages.
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  as_root=()
  [ "$(id -u)" -eq 0 ] || as_root=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${as_root[@]}" apt-get -o DPkg::Lock::Timeout=600 update -qq
  "${as_root[@]}" apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"
fi

# The browser tests drive Debian's chromium through playwright-core.
if [ -f tests/browser/package.json ] && [ ! -d tests/browser/node_modules ]; then
  echo "setup: installing browser-test driver"
  (cd tests/browser && npm ci --no-audit --no-fund --loglevel=error)
fi
