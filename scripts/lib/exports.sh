# Shell helpers about the exported symbols of a shared library.
# GNU readelf reads ELF files of any architecture, so these work on the armhf
# library too.

# The names a library defines and exports (bound global or weak, not
# undefined), one per line, sorted. Version suffixes are dropped.
nporx_exported_symbols() {
    readelf --dyn-syms -W "$1" | awk '
        $1 ~ /^[0-9]+:$/ && $7 != "UND" && ($5 == "GLOBAL" || $5 == "WEAK") {
            name = $8; sub(/@.*/, "", name); if (name != "") print name
        }' | LC_ALL=C sort -u
}

# Succeeds when both libraries export the same names; prints the difference
# (lines only in the first with "<", only in the second with ">") otherwise.
nporx_same_exports() {
    local first second
    first=$(nporx_exported_symbols "$1") || return 1
    second=$(nporx_exported_symbols "$2") || return 1
    [ -n "$first" ] || { echo "no exported symbols in $1"; return 1; }
    diff <(printf '%s\n' "$first") <(printf '%s\n' "$second") | grep '^[<>]'
    [ "$first" = "$second" ]
}
