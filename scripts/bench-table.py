#!/usr/bin/env python3
"""The ours ÷ peer table of scripts/bench, from Google Benchmark's JSON output.

  bench-table.py table DIR ACCEPTED ACCEPT   one run (DIR/*.json): the table, then the rows
                                            that moved by more than 10 % against ACCEPTED;
                                            ACCEPT=1 keeps this run's ratios there
  bench-table.py compare BASE NEW           interleaved rounds of two trees (BASE/<round>/*.json
                                            and NEW/<round>/*.json): each row's ratio in both,
                                            naming only the rows whose old and new differ by
                                            more than their run-to-run spread

Pairing: a benchmark name is split into words at '_' and '/'; the word "Ours" (any case)
marks the project's side, and a benchmark whose name differs only in that word is its peer.
"""
import glob, json, os, re, statistics, sys


def load(folder):
    """(program, benchmark name) -> CPU times per iteration (ns), one per repetition."""
    runs, labels = {}, {}
    for path in sorted(glob.glob(os.path.join(folder, "*.json"))):
        program = os.path.basename(path)[:-5]
        with open(path) as f:
            doc = json.load(f)
        for b in doc["benchmarks"]:
            if b.get("run_type") != "iteration":
                continue
            # CPU time: on a shared machine the time spent preempted is not the code's.
            runs.setdefault((program, b["run_name"]), []).append(b["cpu_time"] * {
                "ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b.get("time_unit", "ns")])
            if b.get("label"):
                labels[(program, b["run_name"])] = b["label"]
    return runs, labels


def words(name):
    return re.split(r"([_/])", name)


def pair(runs, labels):
    """Rows (program, case, peer word, ours median, peer median, ratio, per-rep ratios) and
    the set of benchmarks that found a partner."""
    rows, paired = [], set()
    for (program, name), ours in runs.items():
        w = words(name)
        for i, word in enumerate(w):
            if word.lower() != "ours":
                continue
            for (p2, other), peer in runs.items():
                w2 = words(other)
                if p2 != program or len(w2) != len(w) or other == name:
                    continue
                if w2[:i] == w[:i] and w2[i + 1:] == w[i + 1:]:
                    case = "".join(w[:i] + ["*"] + w[i + 1:])
                    case = re.sub(r"^BM_", "", case)
                    if (program, name) in labels:
                        case += f" ({labels[(program, name)]})"
                    n = min(len(ours), len(peer))
                    per_rep = [ours[k] / peer[k] for k in range(n)]
                    rows.append((program, case, w2[i], statistics.median(ours), statistics.median(peer),
                                 statistics.median(ours) / statistics.median(peer), per_rep))
                    paired.update({(program, name), (p2, other)})
    return sorted(rows, key=lambda r: (r[0], r[1])), paired


def t(ns):
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("us", 1e3)):
        if ns >= scale:
            return f"{ns / scale:.3g} {unit}"
    return f"{ns:.3g} ns"


def print_table(head, body, left):
    table = [head] + body
    widths = [max(len(r[k]) for r in table) for k in range(len(head))]
    for k, r in enumerate(table):
        print("  ".join(cell.ljust(widths[j]) if j < left else cell.rjust(widths[j]) for j, cell in enumerate(r)))
        if k == 0:
            print("  ".join("-" * w for w in widths))


def read_accepted(path):
    kept = {}
    if os.path.exists(path):
        with open(path) as f:
            for line in f:
                if line.strip() and not line.startswith("#"):
                    program, case, ratio = line.rstrip("\n").split("\t")
                    kept[(program, case)] = float(ratio)
    return kept


def one_run(folder, path, accept):
    runs, labels = load(folder)
    rows, paired = pair(runs, labels)
    print("project ÷ peer, median CPU time per iteration; spread = range of per-repetition ratios")
    print_table(("program", "case (* = side)", "peer", "ours", "peer time", "ratio", "spread"),
                [(p, c, peer, t(o), t(q), f"{r:.2f}", f"{min(reps):.2f}-{max(reps):.2f}")
                 for p, c, peer, o, q, r, reps in rows], 3)
    unpaired = sorted(key[1] for key in runs if key not in paired)
    if unpaired:
        print(f"\n{len(unpaired)} benchmarks without a peer (not in the table)")

    # Against the accepted ratios: program TAB case TAB ratio, one row a line.
    kept = read_accepted(path)
    moved, new = [], []
    for p, c, _, _, _, r, _ in rows:
        if (p, c) not in kept:
            new.append(f"  {p}  {c}: {r:.2f}")
        elif kept[(p, c)] <= 0 or abs(r / kept[(p, c)] - 1) > 0.10:
            change = f" ({(r / kept[(p, c)] - 1) * 100:+.0f} %)" if kept[(p, c)] > 0 else ""
            moved.append(f"  {p}  {c}: {kept[(p, c)]:.3f} -> {r:.3f}{change}")
    print(f"\nagainst {os.path.basename(path)}: {len(moved)} of {len(rows) - len(new)} ratios moved by more than 10 %"
          " (figures of another machine or load move too: scripts/bench --base REV compares code with code)")
    for line in moved + ([f"not accepted yet ({len(new)}):"] + new if new else []):
        print(line)
    if accept:
        kept.update({(p, c): r for p, c, _, _, _, r, _ in rows})
        with open(path, "w") as f:
            f.write("# Ratios accepted by scripts/bench --accept: program, case, ratio (tab-separated).\n")
            for (p, c), r in sorted(kept.items()):
                f.write(f"{p}\t{c}\t{r:.3f}\n")
        print(f"accepted {len(rows)} ratios into {path}")


# A row is named only when the two trees' round medians do not overlap at all (every round
# of one side beyond every round of the other) and their medians differ by more than this
# share: with the rounds interleaved on one core, whatever the machine does meanwhile falls
# on both sides alike, and a difference of a few per cent that the rounds happen to order
# is below what a benchmark of this kind can tell.
MIN_CHANGE = 0.03


def rounds_of(folder):
    """Row -> ratio of each round (the median of that round's repetitions), for every round
    folder under FOLDER."""
    per_row = {}
    for rnd in sorted(glob.glob(os.path.join(folder, "*"))):
        rows, _ = pair(*load(rnd))
        for p, c, _, _, _, r, _ in rows:
            per_row.setdefault((p, c), []).append(r)
    return per_row


def differs(old, new):
    """'slower' or 'faster' when NEW's ratios lie wholly apart from OLD's and their medians
    differ by more than MIN_CHANGE; None otherwise."""
    mo, mn = statistics.median(old), statistics.median(new)
    if mo <= 0:
        return None
    if min(new) > max(old) and mn / mo - 1 > MIN_CHANGE:
        return "slower"
    if max(new) < min(old) and 1 - mn / mo > MIN_CHANGE:
        return "faster"
    return None


def compare(base, new, rev):
    old_rows, new_rows = rounds_of(base), rounds_of(new)
    both = sorted(set(old_rows) & set(new_rows))
    rounds = min((len(v) for v in list(old_rows.values()) + list(new_rows.values())), default=0)
    print(f"this tree against {rev}, ours ÷ peer per round (median of its repetitions), {rounds} interleaved "
          "rounds each; spread = range of the round ratios")
    body, named = [], []
    for key in both:
        o, n = old_rows[key], new_rows[key]
        verdict = differs(o, n)
        mark = {"slower": "SLOWER", "faster": "faster", None: ""}[verdict]
        body.append((key[0], key[1], f"{statistics.median(o):.3f}", f"{min(o):.2f}-{max(o):.2f}",
                     f"{statistics.median(n):.3f}", f"{min(n):.2f}-{max(n):.2f}",
                     f"{(statistics.median(n) / statistics.median(o) - 1) * 100:+.1f} %" if statistics.median(o) > 0 else "",
                     mark))
        if verdict:
            named.append(f"  {key[0]}  {key[1]}: {statistics.median(o):.3f} -> {statistics.median(n):.3f} ({verdict})")
    print_table(("program", "case (* = side)", rev, "spread", "this tree", "spread", "change", ""), body, 2)
    only_old = sorted(set(old_rows) - set(new_rows))
    only_new = sorted(set(new_rows) - set(old_rows))
    print(f"\n{len(named)} of {len(both)} rows differ by more than their spread between {rev} and this tree")
    for line in named:
        print(line)
    if only_old:
        print(f"only in {rev} ({len(only_old)}): " + ", ".join(f"{p} {c}" for p, c in only_old))
    if only_new:
        print(f"only in this tree ({len(only_new)}): " + ", ".join(f"{p} {c}" for p, c in only_new))
    return 1 if any("slower" in line for line in named) else 0


if __name__ == "__main__":
    if sys.argv[1] == "table":
        one_run(sys.argv[2], sys.argv[3], sys.argv[4] == "1")
    elif sys.argv[1] == "compare":
        sys.exit(compare(sys.argv[2], sys.argv[3], sys.argv[4]))
    else:
        sys.exit(f"bench-table.py: unknown mode {sys.argv[1]}")
