# The options both profiling scripts take, read into the variables build,
# port, tests, pipeline, requests, clients and keep. Sourced with the
# script's arguments after it has set its defaults:
#
#   build=build port=... tests=addjob pipeline=16 requests=... clients=50
#   . "$(dirname "$0")/options.sh" "$@"
keep=
while getopts "b:p:t:P:n:c:k" opt; do
    case $opt in
    b) build=$OPTARG ;; p) port=$OPTARG ;; t) tests=$OPTARG ;;
    P) pipeline=$OPTARG ;; n) requests=$OPTARG ;; c) clients=$OPTARG ;;
    k) keep=--keep-jobs ;;
    *) exit 2 ;;
    esac
done
build=$(cd "$build" && pwd)
