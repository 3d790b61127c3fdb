# Draws results/perf/kernels.png from the series perf_report.sh writes.
# Called as
#   gnuplot -e "datadir='...'; outfile='...'; termname='pngcairo'; taps=100000; subtitle='...'" perf_plot.gp
# Left: ns per sample against filter length, log-log. Right: ns per sample of
# the library kernels at `taps` taps against the OpenBLAS thread count.

if (!exists("datadir")) datadir = "."
if (!exists("outfile")) outfile = "kernels.png"
if (!exists("termname")) termname = "pngcairo"
if (!exists("taps")) taps = 100000
if (!exists("subtitle")) subtitle = ""

if (termname eq "pngcairo") {
  set terminal pngcairo size 1600,700 enhanced font "sans,11" linewidth 1.5
} else {
  set terminal png size 1600,700 font "sans,11"
}
set output outfile

f(name) = sprintf("%s/%s.dat", datadir, name)

# One colour per kernel; library kernels solid, bare OpenBLAS dashed, the
# latency floor black.
set style line 1 lc rgb "#b2182b" lw 2 pt 7  ps 1.0 dt 1   # in-program fir
set style line 2 lc rgb "#ef8a62" lw 2 pt 5  ps 1.0 dt 1   # in-program adaptive
set style line 3 lc rgb "#2166ac" lw 2 pt 9  ps 1.1 dt 1   # keltra_fir
set style line 4 lc rgb "#1b7837" lw 2 pt 11 ps 1.1 dt 1   # keltra_lms
set style line 5 lc rgb "#762a83" lw 2 pt 13 ps 1.1 dt 1   # keltra_fir + keltra_lms
set style line 6 lc rgb "#67a9cf" lw 2 pt 8  ps 1.0 dt 2   # cblas_sdot
set style line 7 lc rgb "#7fbf7b" lw 2 pt 10 ps 1.0 dt 2   # cblas_saxpy
set style line 8 lc rgb "#000000" lw 2 pt 1  ps 1.0 dt 3   # float-add chain

set multiplot layout 1,2 title "keltra kernel benchmarks: time per filter output\n{/*0.8 ".subtitle."}"

set grid xtics ytics mxtics mytics lc rgb "#dddddd"
set key bottom right box opaque font ",10" spacing 1.1
set logscale xy
set format x "10^{%L}"
set format y "10^{%L}"
set xrange [800:1250000]
set yrange [10:*]
set xlabel "filter length n (taps)"
set ylabel "ns per sample"
set title "per-sample time against filter length (library: serial OpenBLAS)"
plot f("sweep_add_chain")          using 1:2 with linespoints ls 8 title "float-add latency chain (n additions)", \
     f("sweep_fir")                using 1:2 with linespoints ls 1 title "in-program fir", \
     f("sweep_adaptive_iteration") using 1:2 with linespoints ls 2 title "in-program adaptive iteration (delay+fir+lms)", \
     f("sweep_keltra_fir")         using 1:2 with linespoints ls 3 title "keltra\\_fir", \
     f("sweep_keltra_lms")         using 1:2 with linespoints ls 4 title "keltra\\_lms", \
     f("sweep_keltra_fir_lms")     using 1:2 with linespoints ls 5 title "keltra\\_fir + keltra\\_lms", \
     f("sweep_cblas_sdot")         using 1:2 with linespoints ls 6 title "bare cblas\\_sdot", \
     f("sweep_cblas_saxpy")        using 1:2 with linespoints ls 7 title "bare cblas\\_saxpy"

unset logscale
unset format
set format x "%g"
set format y "%g"
set xrange [*:*]
set autoscale xfix
set offsets 0.5, 0.5, 0, 0
set yrange [0:*]
set xtics 1
unset mxtics
set key outside bottom center horizontal maxrows 2 font ",10"
set xlabel "OpenBLAS threads (keltra\\_set\\_num\\_threads)"
set ylabel "ns per sample"
set title sprintf("thread scaling at n = %d (solid: pthread OpenBLAS, dashed: serial)", taps)
plot f("threads_pthread_keltra_fir")     using 1:2 with linespoints ls 3 title "keltra\\_fir", \
     f("threads_pthread_keltra_lms")     using 1:2 with linespoints ls 4 title "keltra\\_lms", \
     f("threads_pthread_keltra_fir_lms") using 1:2 with linespoints ls 5 title "keltra\\_fir + keltra\\_lms", \
     f("threads_serial_keltra_fir")      using 1:2 with linespoints ls 3 dt 2 pt 6  title "keltra\\_fir (serial)", \
     f("threads_serial_keltra_lms")      using 1:2 with linespoints ls 4 dt 2 pt 4  title "keltra\\_lms (serial)", \
     f("threads_serial_keltra_fir_lms")  using 1:2 with linespoints ls 5 dt 2 pt 12 title "keltra\\_fir + keltra\\_lms (serial)"

unset multiplot
set output
