# Draws results/perf/fdaf.png: how keltra_fdaf learns the adaptive workload
# at several block sizes beside the programs' sample LMS, from the curves
# fdaf_learning writes (a header line naming the columns, then per window of
# 1000 iterations its first iteration and one mean squared error per filter).
# Called by perf_report.sh as
#   gnuplot -e "curves='...'; outfile='...'; termname='pngcairo'; filters=4" fdaf_plot.gp

if (!exists("curves")) curves = "fdaf_curves.dat"
if (!exists("outfile")) outfile = "fdaf.png"
if (!exists("termname")) termname = "pngcairo"
if (!exists("filters")) filters = 4

if (termname eq "pngcairo") {
  set terminal pngcairo size 1600,650 noenhanced font "sans,11" linewidth 1.5
} else {
  set terminal png size 1600,650 noenhanced font "sans,11"
}
set output outfile

set datafile separator "\t"
set key top right box opaque
set grid
set xlabel "iteration"
set ylabel "mean squared error of d - y (windows of 1000)"
set yrange [0.075:0.2]
noise = 1.0 / 12

set multiplot layout 1,2 title "keltra_fdaf learning the adaptive workload (100000 taps), beside sample LMS"
set title "first 60000 iterations"
set xrange [0:60000]
plot for [c = 2:filters + 1] curves using 1:c with lines lw (c == 2 ? 2.5 : 1.5) title columnhead(c), \
     noise with lines dt 2 lc rgb "#000000" title "noise floor 1/12"
set title "whole run (logarithmic iteration axis)"
set logscale x
set xrange [1000:300000]
plot for [c = 2:filters + 1] curves using 1:c with lines lw (c == 2 ? 2.5 : 1.5) title columnhead(c), \
     noise with lines dt 2 lc rgb "#000000" title "noise floor 1/12"
unset multiplot
set output
