# Measurements shared by the overlay benchmarks (sourced, not run). Each takes the namespace it
# measures from as its first argument.
#
#   iperf_tcp NS ADDR STREAMS         received Gbit/s of one iperf3 TCP run of $T seconds
#   iperf_udp NS ADDR RATE            "received-Gbit/s loss-%" of one UDP run offered RATE (iperf3 -b)
#   rtt NS [ping args] ADDR           "median p99" of 200 pings 10 ms apart, in ms
#   ticks PID / thread_ticks PID      CPU ticks of a process / "tid ticks runqueue-ns" per thread
#   thread_cpu SNAP0 SNAP1            the busiest threads between two thread_ticks snapshots
#   ratio A B / added A B             A/B and A-B, "n/a" where either is missing
#   build_info BUILD                  the build type and flags, from the build's CMake cache
# The iperf3 server is expected on port $IPERF_PORT (default 5301) of ADDR.

IPERF_PORT=${IPERF_PORT:-5301}
HZ=$(getconf CLK_TCK)

iperf_tcp() {
    ip netns exec "$1" timeout $((T + 20)) iperf3 -c "$2" -p "$IPERF_PORT" -t "$T" -P "$3" -J |
        python3 -c 'import json,sys; print("%.2f" % (json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"]/1e9))'
}

iperf_udp() {
    ip netns exec "$1" timeout $((T + 20)) iperf3 -c "$2" -p "$IPERF_PORT" -t "$T" -u -b "$3" -l 1200 -J |
        python3 -c '
import json,sys
s=json.load(sys.stdin)["end"]["sum"]
print("%.2f %.2f" % (s["bits_per_second"]*(1-s["lost_percent"]/100)/1e9, s["lost_percent"]))'
}

rtt() {
    local ns=$1
    shift
    ip netns exec "$ns" ping -n -c 200 -i 0.01 "$@" |
        python3 -c '
import re,sys
t=sorted(float(m.group(1)) for m in re.finditer(r"time=([0-9.]+)", sys.stdin.read()))
print("%.3f %.3f" % (t[len(t)//2], t[min(len(t)-1, int(len(t)*0.99))]) if t else "nan nan")'
}

ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

thread_ticks() {
    for t in /proc/"$1"/task/*; do
        echo "${t##*/} $(awk '{print $14 + $15}' "$t/stat" 2>/dev/null) $(awk '{print $2}' "$t/schedstat" 2>/dev/null)"
    done
}

# In % of one core over $T s, each with the time it waited, runnable, for a processor (a loaded
# machine shows here).
thread_cpu() {
    join <(sort <<<"$1") <(sort <<<"$2") |
        awk -v hz="$HZ" -v t="$T" '{ d = ($4 - $2) * 100 / hz / t; w = ($5 - $3) / 1e7 / t; if (d >= 1) printf "%d%%(waited %d%%)\n", d, w }' |
        sort -rn | tr '\n' ' '
}

ratio() { python3 -c "import sys; a,b=sys.argv[1:]; print('%.2f' % (float(a)/float(b)) if 'n/a' not in (a,b) and float(b) else 'n/a')" "$1" "$2"; }
added() { python3 -c "import sys; a,b=sys.argv[1:]; print('n/a' if 'nan' in (a,b) else '%.3f' % (float(a)-float(b)))" "$1" "$2"; }

build_info() {
    local cache=$1/CMakeCache.txt type
    type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$cache")
    echo "build type $type ($(sed -n "s/^CMAKE_CXX_FLAGS_$(echo "$type" | tr a-z A-Z):[A-Z]*=//p" "$cache"))"
}
