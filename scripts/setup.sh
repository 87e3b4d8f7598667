#!/usr/bin/env bash
# Installs the Debian packages the project needs (only those missing), the
# site's browser library and, for the tests, their clients from npm. Safe to
# run again: it does nothing when all is there.
#   scripts/setup.sh run     what building and running the server needs (./run)
#   scripts/setup.sh package that and what its Debian package needs
#                            (scripts/package.sh)
#   scripts/setup.sh [test]  all that and what the tests and the benchmarks
#                            need (./test)
set -euo pipefail
cd "$(dirname "$0")/.."
purpose=${1:-test}
case $purpose in
  run | package | test) ;;
  *) echo "usage: scripts/setup.sh [run|package|test]" >&2; exit 2 ;;
esac

run_packages=(
  g++ cmake ninja-build pkg-config              # toolchain
  libboost-dev rapidjson-dev                    # HTTP server and JSON
  libjemalloc-dev                               # the server's allocator
  libssl-dev                                    # TLS
  libnghttp2-dev                                # HTTP/2 framing
)
package_packages=(
  help2man                                      # the man pages, made from --help
  dpkg-dev file                                 # cpack's Debian package (dpkg-shlibdeps)
)
test_packages=(
  clang-format clang-tidy                       # house style and static analysis
  clang libclang-rt-14-dev                      # fuzz targets (libFuzzer, sanitizers)
  libgtest-dev libgmock-dev libbenchmark-dev    # tests and benchmarks
  openssl                                       # certificates for the TLS tests
  curl chromium                                 # end-to-end and browser tests
  wrk nginx-light python3                       # load benchmarks against a reference server
  haproxy                                       # several hosts behind a balancer: recipe and tests
  slowhttptest                                  # slow-client benchmark (bench/reliability)
  nghttp2-client python3-h2                     # HTTP/2 clients: end-to-end tests, h2load benchmarks
  fuse3 libfuse3-dev python3-pyfuse3            # the power-cut test's file system
  fio                                           # the disk's own limit, beside the upload benchmark
  adduser logrotate                             # what the package depends on, installed in the package test
)
packages=("${run_packages[@]}")
[ "$purpose" = run ] || packages+=("${package_packages[@]}")
[ "$purpose" != test ] || packages+=("${test_packages[@]}")

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

# Node.js may come from elsewhere than Debian's packages (with npm inside it):
# ask for the commands, not the packages. Every purpose needs npm: the site
# ships a browser library from it.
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

# The site's browser library (tus-js-client, for resumable uploads), which
# the build copies into the site; the browser tests drive Debian's chromium
# through playwright-core; the resumable-upload tests use tus-js-client.
npm_folders=(vendor)
if [ "$purpose" = test ]; then
  npm_folders+=(tests/browser tests/tus-client)
fi
for dir in "${npm_folders[@]}"; do
  if [ -f "$dir/package.json" ] && [ ! -d "$dir/node_modules" ]; then
    echo "setup: installing the npm packages of $dir"
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
  fi
done
