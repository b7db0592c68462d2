#!/usr/bin/env bash
# Runs the transcripts of README.md as a user who has just cloned and built
# the tree would, and compares what they print with what the README shows.
#
# usage: readme_test.sh --source DIR --build DIR
#   --source  the repository's root (README.md and the folders it names)
#   --build   the built tree that stands for build/native
#
# What counts as a transcript: an indented block of README.md (four blanks,
# no blank line inside) whose first line starts with "$ ". Each "$ " line is
# a command; it goes on over the next line while a line ends with "\", and
# over the lines of a here-document it opens (<<WORD, <<'WORD') up to the
# line WORD. The lines after a command, up to the next command or the end of
# the block, are what it prints on its standard output. They are compared
# line by line, and only this varies:
#   - a line "..." stands for any number of lines, none included;
#   - an absolute path (a word, or the part of a word after "(" or a double
#     quote, that starts with "/", up to a blank, ")" or a double quote)
#     stands for any absolute path with the same last part; "XXXXXX" at the
#     end of that part stands for any six characters, as in mkstemp's
#     templates (the user's folders, temporary names);
#   - a number of four or more digits that stands as a word of its own
#     stands for any number (process ids);
# everything else must be the same. Each command must end with status 0.
# Standard error is not compared (Xt's font warnings depend on the locale);
# it is shown when a block fails.
#
# The commands of one block run in one shell, in the order shown, from a
# scratch copy of the repository's root: its entries are links to the
# source tree's, build/native is a link to the tree under test, and what a
# block writes elsewhere (build/page, say) stays in the scratch folder. The
# environment is a fresh user's: PATH, a HOME of the scratch folder's own,
# and DISPLAY naming an Xvfb of this test's own. The whole test runs in a
# mount and a process namespace of its own: /tmp is a private tmpfs (the
# lock files and copies the plug-in writes there), and every process a
# block leaves running (an engine a host kept, say) ends with the
# namespace, so nothing stays behind.
#
# Blocks that show or describe an output but cannot run here are named in
# not_run below with the reason; the test prints them. Any other block shows
# no output of its own (a build command, say) and is not run.
#
# Exit status: 0 when every transcript printed what the README shows, 1 when
# one did not, 77 (skipped) when no namespace can be made here.
set -uo pipefail

usage() { echo "usage: readme_test.sh --source DIR --build DIR" >&2; exit 2; }

source_dir=
build_dir=
while [ $# -gt 0 ]; do
    case "$1" in
        --source) source_dir=${2:-}; shift 2 || usage ;;
        --build) build_dir=${2:-}; shift 2 || usage ;;
        *) usage ;;
    esac
done
[ -n "$source_dir" ] && [ -n "$build_dir" ] || usage
source_dir=$(cd "$source_dir" && pwd) || exit 2
build_dir=$(cd "$build_dir" && pwd) || exit 2

# --- the namespaces ---------------------------------------------------------
# The test starts again inside them; --kill-child ends the namespace's first
# process, and so every other one in it, should ctest end this one.
if [ -z "${NPORX_README_TEST_INSIDE:-}" ]; then
    if ! unshare --mount --pid --fork --kill-child --mount-proc true 2>/dev/null; then
        echo "readme test: skipped: no mount and process namespace can be made here (needs root)"
        exit 77
    fi
    NPORX_README_TEST_INSIDE=1 exec unshare --mount --pid --fork --kill-child --mount-proc \
        bash "$0" --source "$source_dir" --build "$build_dir"
fi
# shellcheck source=../../scripts/lib/own_tmp.sh
source "$source_dir/scripts/lib/own_tmp.sh"
own_tmp_mount nporx-readme "$source_dir" "$build_dir" || { echo "readme test: no private /tmp" >&2; exit 1; }

# shellcheck source=../../scripts/lib/xvfb.sh
source "$source_dir/scripts/lib/xvfb.sh"
work=$(mktemp -d) || exit 1
trap stop_xvfb EXIT
if ! start_xvfb "$work"; then
    echo "readme test: Xvfb did not start" >&2
    exit 1
fi

# --- the scratch root ---------------------------------------------------------
root=$work/root
mkdir -p "$root/build" "$work/home" "$work/blocks" || exit 1
for entry in "$source_dir"/* "$source_dir"/.[!.]*; do
    name=${entry##*/}
    case "$name" in .git | build* | '.[!.]*') continue ;; esac
    ln -s "$entry" "$root/$name" || exit 1
done
ln -s "$build_dir" "$root/build/native" || exit 1

# --- the blocks not run ---------------------------------------------------------
# A piece of the block's text, then why the suite cannot run it.
not_run=(
    "scripts/demo.sh|installs packages with apt-get as root and builds a tree of its own; the host run it plays is the transcript of \"See it in the host\""
    "scripts/test.sh|is the whole suite this test is part of"
    "nporx-old-kernel ctest|runs part of this suite again; the flavour oldkernel runs all of it that way"
    "scripts/fuzz.sh|the flavour fuzz of scripts/test.sh runs it"
    "scripts/reliability.sh|takes about 25 minutes; its parts run in the suite (the fault tests, the short soak) and in the flavour fuzz"
    "nporx-soak --own-display|runs about 25 minutes by default; the test Soak.ShortRunLeavesNothingBehind runs a short soak"
    "--target package|the test package.deb builds the package and checks its files, Depends and lintian's verdict"
    "libc6 (>=|is the package's Depends, which the test package.deb checks"
    "lintian --display-info|the test package.deb runs lintian on the package"
    "apt-get install ./|installs into the system as root; the test package.deb installs into a scratch root with dpkg and removes it again"
    "cmake --install build/native|writes below /usr as root"
    "scripts/perf.sh|builds a Release tree of its own and prints times, which vary from run to run"
    "bench_|prints figures and times, which vary from run to run; scripts/perf.sh runs every benchmark"
)

# --- the transcripts ---------------------------------------------------------------
# Splits README.md into blocks/N/first (the block's first line, for the
# messages), blocks/N/all (the whole block) and, for a transcript,
# blocks/N/cmd.K and blocks/N/expect.K.
awk -v out="$work/blocks" '
    function close_block() { if (n_lines) { n_blocks++; flush() } n_lines = 0 }
    function flush(    dir, i, k, line, delim, in_cmd, m) {
        dir = out "/" n_blocks
        system("mkdir -p \"" dir "\"")
        print lines[1] > (dir "/first"); close(dir "/first")
        for (i = 1; i <= n_lines; i++) print lines[i] > (dir "/all")
        close(dir "/all")
        if (substr(lines[1], 1, 2) != "$ ") return
        k = 0; in_cmd = 0; delim = ""
        for (i = 1; i <= n_lines; i++) {
            line = lines[i]
            if (delim != "") {
                print line > (dir "/cmd." k)
                if (line == delim) { delim = ""; in_cmd = continues(line) }
                continue
            }
            if (in_cmd) {
                print line > (dir "/cmd." k)
            } else if (substr(line, 1, 2) == "$ ") {
                if (k) { close(dir "/cmd." k); close(dir "/expect." k) }
                k++
                printf "" > (dir "/expect." k)
                line = substr(line, 3)
                print line > (dir "/cmd." k)
            } else {
                print line > (dir "/expect." k)
                continue
            }
            if (match(line, /<<-?[ ]*["\047]?[A-Za-z_][A-Za-z0-9_]*/)) {
                m = substr(line, RSTART, RLENGTH)
                sub(/^<<-?[ ]*["\047]?/, "", m)
                delim = m
            }
            in_cmd = continues(line)
        }
        if (k) { close(dir "/cmd." k); close(dir "/expect." k) }
    }
    function continues(line) { return line ~ /\\$/ }
    /^    / { lines[++n_lines] = substr($0, 5); next }
    { close_block() }
    END { close_block() }
' "$source_dir/README.md" || exit 1

# Compares what a command printed with what the README shows (the rules
# above); prints both when they differ.
compare() {
    perl -e '
        use strict; use warnings; no warnings "recursion";
        my ($expect_file, $actual_file) = @ARGV;
        sub lines { open my $f, "<", $_[0] or die "$_[0]: $!"; my @l = <$f>; chomp @l; @l }
        my @expect = lines($expect_file);
        my @actual = lines($actual_file);
        sub path_pattern {
            my ($path) = @_;
            my ($last) = $path =~ m{([^/]*)$};
            my $pattern = $last =~ s/XXXXXX$// ? quotemeta($last) . ".{6}" : quotemeta($last);
            return "/(?:[^\\s)\"]*/)?" . $pattern;
        }
        sub line_pattern {
            my ($line) = @_;
            my $pattern = "";
            while ($line =~ /\G(?:((?<![^\s("])\/[^\s)"]*)|((?<!\S)\d{4,}(?!\S))|(.))/gs) {
                $pattern .= defined $1 ? path_pattern($1) : defined $2 ? "\\d+" : quotemeta($3);
            }
            return qr/^$pattern$/;
        }
        my @patterns = map { $_ eq "..." ? undef : line_pattern($_) } @expect;
        my %seen;
        sub matches {
            my ($i, $j) = @_;
            return $seen{"$i,$j"} //= do {
                if ($i == @expect) { $j == @actual ? 1 : 0 }
                elsif (!defined $patterns[$i]) { matches($i + 1, $j) || ($j < @actual && matches($i, $j + 1)) ? 1 : 0 }
                else { $j < @actual && $actual[$j] =~ $patterns[$i] && matches($i + 1, $j + 1) ? 1 : 0 }
            };
        }
        exit 0 if matches(0, 0);
        print "    the README shows:\n", map("      | $_\n", @expect);
        print "    it printed:\n", map("      | $_\n", @actual);
        exit 1;
    ' "$1" "$2"
}

# Runs the commands of one transcript in one shell; each command's output,
# error output and status land in blocks/N/out.K, err.K and status.K.
run_block() {
    local dir=$1 script=$1/script k
    : >"$script"
    for k in $(seq 1 "$(find "$dir" -name 'cmd.*' | wc -l)"); do
        {
            echo "{"
            cat "$dir/cmd.$k"
            echo "} >'$dir/out.$k' 2>'$dir/err.$k' </dev/null"
            echo "echo \$? >'$dir/status.$k'"
        } >>"$script"
    done
    (cd "$root" && env -i PATH="$PATH" HOME="$work/home" DISPLAY="$DISPLAY" bash "$script")
}

failed=0
transcripts=0
blocks=$(find "$work/blocks" -mindepth 1 -maxdepth 1 -type d | wc -l)
for n in $(seq 1 "$blocks"); do
    dir=$work/blocks/$n
    first=$(cat "$dir/first")
    if [ ! -e "$dir/cmd.1" ]; then
        for entry in "${not_run[@]}"; do
            if grep -qF -- "${entry%%|*}" "$dir/all"; then
                echo "not run: $first"
                echo "    why: ${entry#*|}"
                break
            fi
        done
        continue
    fi
    transcripts=$((transcripts + 1))
    run_block "$dir"
    k=1
    block_ok=1
    while [ -e "$dir/cmd.$k" ]; do
        status=$(cat "$dir/status.$k" 2>/dev/null || echo "none")
        if [ "$status" != 0 ]; then
            echo "FAILED: \$ $(head -n 1 "$dir/cmd.$k"): exit status $status"
            block_ok=0
        elif ! difference=$(compare "$dir/expect.$k" "$dir/out.$k"); then
            echo "FAILED: \$ $(head -n 1 "$dir/cmd.$k"): its output is not what the README shows"
            echo "$difference"
            block_ok=0
        fi
        k=$((k + 1))
    done
    if [ "$block_ok" = 1 ]; then
        echo "ok: $first"
    else
        failed=$((failed + 1))
        for err in "$dir"/err.*; do
            [ -s "$err" ] || continue
            echo "    standard error of \$ $(head -n 1 "$dir/cmd.${err##*.}"):"
            sed 's/^/      | /' "$err"
        done
    fi
done

if [ "$transcripts" -eq 0 ]; then
    echo "FAILED: README.md has no transcript (a block whose first line starts with \"\$ \")"
    exit 1
fi
echo "readme test: $transcripts transcripts, $failed failed"
[ "$failed" -eq 0 ]
