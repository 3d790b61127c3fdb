# Draws how the adaptive filter learns, from the two-column dumps (desired d,
# output y) of the adaptive programs. Called by run_benchmarks.sh:
#
#   gnuplot -c plot_adaptive.gp OUT.png TERMINAL MSE_FILE LINES WINDOW \
#           DUMP1 TITLE1 [DUMP2 TITLE2]
#
# TERMINAL is pngcairo or png. MSE_FILE has one line per block of iterations:
# first iteration, last iteration, then one mean squared error of d - y per
# dump (NaN where a dump has no such block). LINES is the number of lines of
# each dump and WINDOW the number of iterations shown at the start and at the
# end of the run.

if (ARGC < 7) {
  print "usage: gnuplot -c plot_adaptive.gp OUT.png TERMINAL MSE_FILE LINES WINDOW DUMP1 TITLE1 [DUMP2 TITLE2]"
  exit status 2
}

out = ARG1
term = ARG2
mse = ARG3
n = int(ARG4)
w = int(ARG5)
ndumps = (ARGC >= 9) ? 2 : 1
dump1 = ARG6
title1 = ARG7
dump2 = (ndumps == 2) ? ARG8 : ""
title2 = (ndumps == 2) ? ARG9 : ""

if (term eq "pngcairo") {
  set terminal pngcairo size 1280,1100 noenhanced font "Sans,10"
} else {
  set terminal png size 1280,1100 noenhanced
}
set output out

set datafile separator whitespace
set grid
set key top right opaque box
set style line 1 lc rgb "#b0b0b0" pt 7 ps 0.25
set style line 2 lc rgb "#1f77b4" lw 2
set style line 3 lc rgb "#ff7f0e" lw 1.5 dt 2
set style line 4 lc rgb "#1f77b4" lw 4 pt 7 ps 0.8
set style line 5 lc rgb "#ff7f0e" lw 1.5 pt 5 ps 0.3
set style line 6 lc rgb "#2ca02c" lw 1.5 dt 3

# The last window starts here; x is the iteration number.
last = n - w

set multiplot layout 3,1 title sprintf("LMS adaptive filter: desired signal d and filter output y (%d iterations)", n)

set xlabel "iteration"
set ylabel "signal"
set yrange [-1.1:1.1]

set title sprintf("start of the run: iterations 0 to %d", w - 1)
set xrange [0:w - 1]
if (ndumps == 2) {
  plot dump1 every ::0::(w - 1) using ($0):1 with points ls 1 title "desired d", \
       dump1 every ::0::(w - 1) using ($0):2 with lines ls 2 title "y, ".title1, \
       dump2 every ::0::(w - 1) using ($0):2 with lines ls 3 title "y, ".title2
} else {
  plot dump1 every ::0::(w - 1) using ($0):1 with points ls 1 title "desired d", \
       dump1 every ::0::(w - 1) using ($0):2 with lines ls 2 title "y, ".title1
}

set title sprintf("end of the run: iterations %d to %d", last, n - 1)
set xrange [last:n - 1]
if (ndumps == 2) {
  plot dump1 every ::last::(n - 1) using ($0 + last):1 with points ls 1 title "desired d", \
       dump1 every ::last::(n - 1) using ($0 + last):2 with lines ls 2 title "y, ".title1, \
       dump2 every ::last::(n - 1) using ($0 + last):2 with lines ls 3 title "y, ".title2
} else {
  plot dump1 every ::last::(n - 1) using ($0 + last):1 with points ls 1 title "desired d", \
       dump1 every ::last::(n - 1) using ($0 + last):2 with lines ls 2 title "y, ".title1
}

# The noise in d is uniform on -0.5 .. 0.5, which no filter can predict: its
# variance 1/12 is the lowest mean squared error there is.
set title "mean squared error of d - y, per block of iterations (log scale)"
set xrange [0:n - 1]
# A log axis that spans just the data and the floor, not whole decades.
stats mse using 3 nooutput
lo = STATS_min
hi = STATS_max
if (ndumps == 2) {
  stats mse using 4 nooutput
  lo = (STATS_min < lo) ? STATS_min : lo
  hi = (STATS_max > hi) ? STATS_max : hi
}
lo = (lo < 1.0 / 12) ? lo : 1.0 / 12
set logscale y
set yrange [lo / 1.15:hi * 1.15]
set ytics (0.01, 0.02, 0.03, 0.05, 0.06, 0.07, 0.08, 0.09, 0.1, 0.12, 0.14, 0.16, 0.2, 0.25, 0.3, 0.4, 0.5, 0.7, 1, 2, 5)
set format y "%g"
set ylabel "MSE"
if (ndumps == 2) {
  plot mse using (($1 + $2) / 2):3 with linespoints ls 4 title title1, \
       mse using (($1 + $2) / 2):4 with linespoints ls 5 title title2, \
       1.0 / 12 with lines ls 6 title "noise floor 1/12"
} else {
  plot mse using (($1 + $2) / 2):3 with linespoints ls 4 title title1, \
       1.0 / 12 with lines ls 6 title "noise floor 1/12"
}

unset multiplot
unset output
