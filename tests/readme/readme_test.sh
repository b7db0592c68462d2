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
# the block, are what it prints on the terminal: its standard output and
# standard error, in the order written. They are compared line by line, and
# only this varies:
#   - a line "..." stands for any number of lines of the same command, none
#     included;
#   - a path (a word, or the part of a word after "(" or a double quote,
#     that starts with "/", up to a blank, ")" or a double quote) is the same
#     path, except that "/home/me/nporx" at its start names the repository's
#     root (the folder the commands run in), "/home/me" the user's home
#     folder, and "XXXXXX" at the end of one of its parts any six letters or
#     digits, as in mkstemp's templates;
#   - a number of four or more digits that stands as a word of its own
#     stands for a number (a process id): within one block the same number
#     stands for the same number each time, and two different ones for two
#     different numbers, so "the same engine" is the same process;
# everything else must be the same. Each command must end with status 0.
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
# Every other block is not run: not_run below gives the reason for each,
# found by a piece of its text, and the test prints every one of them with
# its reason. A block that is neither a transcript nor named there fails the
# test: each block of the README is either run or said why not.
#
# Exit status: 0 when every transcript printed what the README shows and
# every other block has its reason, 1 otherwise, 77 (skipped) when no
# namespace can be made here.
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
    "scripts/setup.sh|installs packages with apt-get as root; the suite runs on what it installed"
    "cmake -S . -B build/native|builds the tree that this test runs against as build/native"
    "cmake -S . -B build/armhf|builds the armhf tree, which scripts/test.sh builds and whose suite is the flavour armhf"
    "scripts/test.sh|is the whole suite this test is part of"
    "nporx-old-kernel ctest|runs part of this suite again; the flavour oldkernel runs all of it that way"
    "ctest --test-dir build/native -R NAME|runs tests of this suite by hand"
    "scripts/fuzz.sh|the flavour fuzz of scripts/test.sh runs it"
    "scripts/reliability.sh|takes about 25 minutes; its parts run in the suite (the fault tests, the short soak) and in the flavour fuzz"
    "nporx-soak --own-display|runs about 25 minutes by default; the test Soak.ShortRunLeavesNothingBehind runs a short soak"
    "cmake --install build/native|writes below /usr as root"
    "-DNPORX_USER_INSTALL=ON|builds a tree of its own and installs into the home folder of whoever runs it"
    "--target uninstall|removes what an install wrote, and no install is run here"
    "--target package|the test package.deb builds the package and checks its files, Depends and lintian's verdict"
    "libc6 (>=|is the package's Depends, which the test package.deb checks"
    "objdump -T build/armhf|reads the armhf build, which this test does not have; the test package.symbols checks the symbol versions of each build's library"
    "lintian --display-info|the test package.deb runs lintian on the package"
    "apt-get install ./|installs into the system as root; the test package.deb installs into a scratch root with dpkg and removes it again"
    "scripts/perf.sh|builds a Release tree of its own and prints times, which vary from run to run"
    "anchor (same run)|is a table of figures that scripts/perf.sh printed; they vary from run to run"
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

# Compares what the commands of a block printed with what the README shows
# (the rules above): compare DIR COUNT ROOT HOME. Prints, when they differ,
# each command whose output differs, or, when each matches alone, that the
# numbers do not stand for the same processes throughout the block.
compare() {
    perl -e '
        use strict; use warnings; no warnings "recursion";
        my ($dir, $count, $root, $home) = @ARGV;
        sub lines { open my $f, "<", $_[0] or return (); my @l = <$f>; chomp @l; @l }
        # A path as the README shows it: its start names the root or the
        # home folder, a part ending in XXXXXX any six letters or digits.
        sub path_pattern {
            my ($path) = @_;
            my $start = "";
            for my $place (["/home/me/nporx", $root], ["/home/me", $home]) {
                if ($path =~ m{^\Q$place->[0]\E(?=/|$)}) {
                    $start = quotemeta($place->[1]);
                    $path = substr($path, length $place->[0]);
                    last;
                }
            }
            return $start . join("/", map { s/XXXXXX$// ? quotemeta($_) . "[A-Za-z0-9]{6}" : quotemeta($_) }
                                     split(m{/}, $path, -1));
        }
        # A line of the README: its pattern, and the numbers whose values
        # its groups capture, in order.
        sub line_pattern {
            my ($line) = @_;
            my ($pattern, @numbers) = ("");
            while ($line =~ /\G(?:((?<![^\s("])\/[^\s)"]*)|((?<!\S)\d{4,}(?!\S))|(.))/gs) {
                if (defined $1) { $pattern .= path_pattern($1) }
                elsif (defined $2) { $pattern .= "(\\d+)"; push @numbers, $2 }
                else { $pattern .= quotemeta($3) }
            }
            return { pattern => qr/^$pattern$/, numbers => \@numbers };
        }
        # Each command begins with a mark of its own on both sides; "..."
        # does not pass one.
        sub read_block {
            my ($first, $last) = @_;
            my (@expect, @actual);
            for my $k ($first .. $last) {
                push @expect, { mark => $k };
                push @actual, { mark => $k };
                push @expect, map { $_ eq "..." ? { any => 1 } : line_pattern($_) } lines("$dir/expect.$k");
                push @actual, map { { text => $_ } } lines("$dir/out.$k");
            }
            return (\@expect, \@actual);
        }
        # The numbers bound so far, with the line`s added; undef when they
        # do not agree.
        sub bind_numbers {
            my ($bound, $names, $values) = @_;
            my %next = %$bound;
            for my $i (0 .. $#$names) {
                my ($name, $value) = ($names->[$i], $values->[$i]);
                if (exists $next{$name}) { return undef if $next{$name} ne $value; next }
                return undef if grep { $_ eq $value } values %next;
                $next{$name} = $value;
            }
            return \%next;
        }
        sub matches {
            my ($expect, $actual) = @_;
            my %seen;
            my $step;
            $step = sub {
                my ($i, $j, $bound) = @_;
                my $key = "$i,$j," . join(",", map { "$_=$bound->{$_}" } sort keys %$bound);
                return $seen{$key} //= do {
                    my $e = $expect->[$i];
                    my $got = $actual->[$j];
                    if ($i == @$expect) { $j == @$actual ? 1 : 0 }
                    elsif ($e->{any}) { $step->($i + 1, $j, $bound) || (defined $got && !exists $got->{mark} && $step->($i, $j + 1, $bound)) ? 1 : 0 }
                    elsif (exists $e->{mark}) { defined $got && exists $got->{mark} && $got->{mark} == $e->{mark} && $step->($i + 1, $j + 1, $bound) ? 1 : 0 }
                    elsif (!defined $got || exists $got->{mark}) { 0 }
                    elsif (my @values = $got->{text} =~ $e->{pattern}) {
                        @values = () unless @{ $e->{numbers} };
                        my $next = bind_numbers($bound, $e->{numbers}, \@values);
                        $next && $step->($i + 1, $j + 1, $next) ? 1 : 0;
                    } else { 0 }
                };
            };
            my $result = $step->(0, 0, {});
            undef $step;
            return $result;
        }
        exit 0 if matches(read_block(1, $count));
        my $alone = 0;
        for my $k (1 .. $count) {
            next if matches(read_block($k, $k));
            $alone++;
            my @command = lines("$dir/cmd.$k");
            print "    \$ $command[0]: its output is not what the README shows\n";
            print "    the README shows:\n", map("      | $_\n", lines("$dir/expect.$k"));
            print "    it printed:\n", map("      | $_\n", lines("$dir/out.$k"));
        }
        if (!$alone) {
            print "    each command printed what the README shows, but a number of the README does not stand for one number throughout the block (the same process), or two stand for one:\n";
            for my $k (1 .. $count) {
                my @command = lines("$dir/cmd.$k");
                print "    \$ $command[0]\n", map("      | $_\n", lines("$dir/out.$k"));
            }
        }
        exit 1;
    ' "$@"
}

# Runs the commands of one transcript in one shell; what each command
# prints (standard output and error, as on a terminal) and its status land
# in blocks/N/out.K and status.K.
run_block() {
    local dir=$1 script=$1/script k
    : >"$script"
    for k in $(seq 1 "$(find "$dir" -name 'cmd.*' | wc -l)"); do
        {
            echo "{"
            cat "$dir/cmd.$k"
            echo "} >'$dir/out.$k' 2>&1 </dev/null"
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
        why=
        for entry in "${not_run[@]}"; do
            if grep -qF -- "${entry%%|*}" "$dir/all"; then
                why=${entry#*|}
                break
            fi
        done
        if [ -n "$why" ]; then
            echo "not run: $first"
            echo "    why: $why"
        else
            echo "FAILED: a block that is no transcript and has no reason not to run (not_run): $first"
            failed=$((failed + 1))
        fi
        continue
    fi
    transcripts=$((transcripts + 1))
    run_block "$dir"
    count=$(find "$dir" -name 'cmd.*' | wc -l)
    block_ok=1
    for k in $(seq 1 "$count"); do
        status=$(cat "$dir/status.$k" 2>/dev/null || echo "none")
        if [ "$status" != 0 ]; then
            echo "FAILED: \$ $(head -n 1 "$dir/cmd.$k"): exit status $status"
            sed 's/^/      | /' "$dir/out.$k"
            block_ok=0
        fi
    done
    if [ "$block_ok" = 1 ] && ! difference=$(compare "$dir" "$count" "$root" "$work/home"); then
        echo "FAILED: $first"
        echo "$difference"
        block_ok=0
    fi
    if [ "$block_ok" = 1 ]; then
        echo "ok: $first"
    else
        failed=$((failed + 1))
    fi
done

if [ "$transcripts" -eq 0 ]; then
    echo "FAILED: README.md has no transcript (a block whose first line starts with \"\$ \")"
    exit 1
fi
echo "readme test: $transcripts transcripts, $((blocks - transcripts)) blocks not run, $failed failed"
[ "$failed" -eq 0 ]
