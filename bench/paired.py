#!/usr/bin/env python3
"""Times commands in paired rounds: each round runs every command once, in an order that turns
with the round, so that load that comes and goes weighs on all of them alike.

Usage: paired.py RUNS COMMAND... (each command one shell-free string, split on spaces)
Prints, on one line, each command's median in seconds, then the median over the rounds of each
command's time divided by the last command's.
"""
import statistics
import subprocess
import sys
import time


def timed(command):
    start = time.perf_counter()
    subprocess.run(command, stdout=subprocess.DEVNULL, check=True)
    return time.perf_counter() - start


def main():
    runs = int(sys.argv[1])
    commands = [argument.split(" ") for argument in sys.argv[2:]]
    for command in commands:  # a warm-up round
        timed(command)
    times = [[] for _ in commands]
    for round_number in range(runs):
        for turn in range(len(commands)):
            index = (round_number + turn) % len(commands)
            times[index].append(timed(commands[index]))
    medians = [statistics.median(column) for column in times]
    ratios = [statistics.median(a / b for a, b in zip(column, times[-1])) for column in times]
    print(" ".join("%.6f" % value for value in medians + ratios))


if __name__ == "__main__":
    main()
