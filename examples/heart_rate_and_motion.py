"""Analyse a record file and plot heart rate and motion state over time.

    PYTHONPATH=build/default/python /usr/bin/python3 examples/heart_rate_and_motion.py [RECORD.bin] [-o PLOT.png]

Without a record it simulates a short session (standing, walking, running, lying). The plot needs
matplotlib (Debian: python3-matplotlib); without it the script prints the summary and says so.
"""

# %% Inputs
import argparse
import sys

import numpy

import zqecg

parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
parser.add_argument("record", nargs="?", help="record file (.bin); default: a simulated session")
parser.add_argument("-o", "--output", default="heart_rate_and_motion.png", help="where the plot goes")
args = parser.parse_args()

if args.record:
    source, name = args.record, args.record
else:
    source, _truth = zqecg.simulate("stand:60,walk:120@105,run:60@185,lie:60", seed=1, turn_every=20)
    name = "simulated session"

# %% Analysis: one array per result field, about every 0.32 s
result = zqecg.analyze(source)
s = result["summary"]
mean_hr = "-" if s["hr_avg"] is None else f"{s['hr_avg']:.1f}"  # None: no heart rate in the record
print(f"{name}: {s['duration_s']:.0f} s, {s['results']} results, heart rate {s['hr_min']}-{s['hr_max']} "
      f"(mean {mean_hr}) bpm, {s['steps']} steps, {s['energy_kcal']:.1f} kcal")
for state, seconds in s["time_per_state"].items():
    print(f"  {state:14s} {seconds:7.1f} s")

t = result["time_s"] / 60
heart_rate = numpy.where(result["heartRate"] > 0, result["heartRate"], numpy.nan)  # 0: none yet
state = result["motionState"]

# %% Plot
try:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
except ImportError:
    print("matplotlib is not installed (Debian: python3-matplotlib): no plot")
    sys.exit(0)

fig, (ax_hr, ax_state) = plt.subplots(2, 1, sharex=True, figsize=(10, 5), height_ratios=[3, 1])
ax_hr.plot(t, heart_rate, lw=1)
ax_hr.set_ylabel("heart rate, bpm")
ax_hr.set_title(name)
ax_state.step(t, state, where="post", lw=1)
ax_state.set_yticks(list(zqecg.MOTION_STATES), list(zqecg.MOTION_STATES.values()))
ax_state.set_xlabel("minutes")
fig.tight_layout()
fig.savefig(args.output, dpi=120)
print(f"plot written to {args.output}")
