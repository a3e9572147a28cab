# The checker's texts byte for byte, from tests/expected/checker_texts.txt:
# sourced by the end-to-end scripts, scripts/windows-check and the package's
# autopkgtest, so POSIX sh with only `local` beyond it, which dash and bash
# both have.

# read_expected_texts FILE: sets expected_NAME to each text of FILE.
read_expected_texts() {
  local line name text
  while IFS= read -r line || [ -n "$line" ]; do
    case $line in '' | '#'*) continue ;; esac
    name=${line%%=*}
    case $name in '' | *[!a-z_]*)
      echo "read_expected_texts: not a name=text line in $1: $line" >&2
      return 1
      ;;
    esac
    # printf's %b makes \n, \t and \\ the bytes they stand for; the x keeps
    # the line ends the command substitution would cut.
    text=$(printf '%bx' "${line#*=}")
    eval "expected_$name=\${text%x}"
  done <"$1"
}

# split_banner OUTPUT: sets after_banner to what follows the banner in
# OUTPUT; fails when OUTPUT does not start with the banner.
split_banner() {
  case $1 in "$expected_banner_before_notice"*) ;; *) return 1 ;; esac
  after_banner=${1#"$expected_banner_before_notice"}
  case $after_banner in *"$expected_banner_after_notice"*) ;; *) return 1 ;; esac
  after_banner=${after_banner#*"$expected_banner_after_notice"}
}
