#!/usr/bin/env bash
# Checks what `cmake --install` and `cpack -G DEB` produce from a build tree.
#
#   check-package.sh tree|validate|deb
#
# Everything else comes from the environment, set by tests/packaging/CMakeLists.txt:
#   LT_BUILD_DIR   the configured and built tree
#   LT_SOURCE_DIR  the source tree (README.md is only expected once it exists)
#   LT_VERSION     PROJECT_VERSION
#   LT_APP_ID      the AppStream component id
#   LT_CMAKE, LT_CPACK  the tools of the CMake that configured the tree
set -euo pipefail

mode=${1:?usage: check-package.sh tree|validate|deb}
: "${LT_BUILD_DIR:?}" "${LT_SOURCE_DIR:?}" "${LT_VERSION:?}" "${LT_APP_ID:?}"
: "${LT_CMAKE:=cmake}" "${LT_CPACK:=cpack}"

work=$(mktemp -d "${TMPDIR:-/tmp}/linetalk-pkg-$mode.XXXXXX")
cleanup() { rm -rf "$work"; }
trap cleanup EXIT

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }
# check DESCRIPTION COMMAND...: one pass or fail line for the command's status.
check() {
    local what=$1
    shift
    if "$@"; then pass "$what"; else fail "$what"; fi
}
finish() {
    if [ "$failures" -gt 0 ]; then
        echo "$failures check(s) failed" >&2
        exit 1
    fi
    echo "all $mode checks passed"
}

# Every path the install may contain, relative to the prefix. Anything else
# (headers, static libraries, test programs) leaking into a user's system or
# the .deb is a fault.
allowed_path() {
    case "$1" in
        bin/linetalk) return 0 ;;
        share/applications/linetalk.desktop) return 0 ;;
        share/icons/hicolor/*/apps/linetalk.*) return 0 ;;
        "share/metainfo/$LT_APP_ID.metainfo.xml") return 0 ;;
        share/doc/linetalk/*) return 0 ;;
        share/man/man1/linetalk.1*) return 0 ;;
        share/linetalk/*) return 0 ;;
    esac
    return 1
}

desktop=share/applications/linetalk.desktop
icon=share/icons/hicolor/scalable/apps/linetalk.svg
metainfo=share/metainfo/$LT_APP_ID.metainfo.xml
docdir=share/doc/linetalk
manpage=share/man/man1/linetalk.1.gz

install_to() {
    "$LT_CMAKE" --install "$LT_BUILD_DIR" --prefix "$1" >"$work/install.log" 2>&1 || {
        cat "$work/install.log" >&2
        echo "FAIL: cmake --install" >&2
        exit 1
    }
}

check_tree() {
    local p="$work/prefix"
    install_to "$p"

    if [ -f "$p/bin/linetalk" ] && [ -x "$p/bin/linetalk" ]; then
        pass "bin/linetalk is an executable file"
    else
        fail "bin/linetalk missing or not executable"
    fi
    case "$(file -b "$p/bin/linetalk" 2>/dev/null)" in
        ELF*executable*) pass "bin/linetalk is an ELF executable" ;;
        *) fail "bin/linetalk is not an ELF executable: $(file -b "$p/bin/linetalk" 2>&1)" ;;
    esac

    local f
    for f in "$desktop" "$icon" "$metainfo" "$docdir/LICENSE" "$docdir/copyright"; do
        if [ -s "$p/$f" ]; then pass "$f"; else fail "$f missing or empty"; fi
    done
    for f in "$manpage" "$docdir/changelog.gz"; do
        if gzip -t "$p/$f" 2>/dev/null; then pass "$f"; else fail "$f missing or not gzip"; fi
    done
    check "changelog starts with version $LT_VERSION" \
        zgrep -q "^linetalk ($LT_VERSION) " "$p/$docdir/changelog.gz"
    if [ -f "$LT_SOURCE_DIR/README.md" ]; then
        if cmp -s "$LT_SOURCE_DIR/README.md" "$p/$docdir/README.md"; then
            pass "$docdir/README.md"
        else
            fail "$docdir/README.md missing or not the repository's"
        fi
    fi
    if cmp -s "$LT_SOURCE_DIR/LICENSE" "$p/$docdir/LICENSE"; then
        pass "LICENSE is the repository's"
    else
        fail "$docdir/LICENSE differs from the repository's LICENSE"
    fi

    if [ "$(file -b --mime-type "$p/$icon" 2>/dev/null)" = image/svg+xml ]; then
        pass "icon is SVG"
    else
        fail "icon is not recognised as SVG"
    fi

    # The launcher must start the installed program by name (found on PATH
    # wherever the prefix is) and point at the icon installed above.
    check "desktop entry: Exec=linetalk" grep -qx 'Exec=linetalk' "$p/$desktop"
    check "desktop entry: Icon=linetalk" grep -qx 'Icon=linetalk' "$p/$desktop"
    check "metainfo has release $LT_VERSION" grep -q "<release version=\"$LT_VERSION\"" "$p/$metainfo"
    check "metainfo launches linetalk.desktop" \
        grep -q '<launchable type="desktop-id">linetalk.desktop</launchable>' "$p/$metainfo"
    check "copyright names the license" grep -q '^License: Expat' "$p/$docdir/copyright"
    check "copyright quotes the license" grep -q 'Permission is hereby granted' "$p/$docdir/copyright"

    local rel
    while IFS= read -r rel; do
        allowed_path "$rel" || fail "unexpected file installed: $rel"
    done < <(cd "$p" && find . -type f -o -type l | sed 's|^\./||' | sort)
    finish
}

check_validate() {
    local p="$work/prefix"
    install_to "$p"

    # desktop-file-validate exits 0 on warnings and hints (such as a second
    # main category, which lists the program twice in menus): it must say
    # nothing at all.
    local out
    out=$(desktop-file-validate "$p/$desktop" 2>&1) || fail "desktop-file-validate: $out"
    if [ -n "$out" ]; then
        fail "desktop-file-validate: $out"
    else
        pass "desktop-file-validate"
    fi
    # The main categories of the freedesktop.org menu: exactly one, so that
    # the program has one place in the menu.
    local mains
    mains=$(sed -n 's/^Categories=//p' "$p/$desktop" | tr ';' '\n' \
        | grep -cxE 'AudioVideo|Audio|Video|Development|Education|Game|Graphics|Network|Office|Science|Settings|System|Utility' || true)
    check "desktop entry: one main category (has $mains)" [ "$mains" -eq 1 ]

    # appstreamcli exits 0 on infos and pedantic notes too; every issue it
    # lists starts a line with its severity letter, and none may be there.
    # validate-tree also checks that the metainfo, desktop entry and icon
    # find each other where they are installed.
    local tool
    for tool in "validate $p/$metainfo" "validate-tree $p"; do
        if out=$(LC_ALL=C appstreamcli ${tool%% *} --no-net --pedantic --explain "${tool#* }" 2>&1) \
           && ! grep -qE '^ *[EWIP]: |(errors|warnings|infos|pedantic): [0-9]' <<<"$out"; then
            pass "appstreamcli ${tool%% *}: no issues"
        else
            fail "appstreamcli ${tool%% *}:"$'\n'"$out"
        fi
    done
    finish
}

check_deb() {
    local out="$work/out"
    mkdir -p "$out"
    # -B keeps the package and CPack's staging area out of the build tree, so
    # a user's own `cpack` there is neither clobbered nor reused.
    (cd "$work" && "$LT_CPACK" -G DEB --config "$LT_BUILD_DIR/CPackConfig.cmake" -B "$out") \
        >"$work/cpack.log" 2>&1 || {
        cat "$work/cpack.log" >&2
        echo "FAIL: cpack -G DEB" >&2
        exit 1
    }

    local arch deb
    arch=$(dpkg --print-architecture)
    deb="$out/linetalk_${LT_VERSION}_${arch}.deb"
    if [ -f "$deb" ]; then
        pass "$(basename "$deb")"
    else
        echo "FAIL: no $(basename "$deb"); cpack made:" >&2
        ls -l "$out" >&2
        exit 1
    fi

    field() { dpkg-deb -f "$deb" "$1"; }
    local name value
    for name in Package=linetalk Version="$LT_VERSION" Architecture="$arch" Section=net; do
        value=$(field "${name%%=*}")
        check "${name%%=*}: ${name#*=} (is '$value')" [ "$value" = "${name#*=}" ]
    done
    value=$(field Maintainer)
    check "Maintainer is 'Name <email>' (is '$value')" \
        grep -qE '^[^<>]+ <[^<>@ ]+@[^<>@ ]+>$' <<<"$value"
    check "Description present" [ -n "$(field Description)" ]

    # Depends must come from dpkg-shlibdeps: the Qt libraries the binary
    # really links, plus the platform plugins it cannot open a window without.
    local depends dep
    depends=$(field Depends)
    echo "Depends: $depends"
    for dep in libqt6widgets6 libqt6core6 libc6 qt6-qpa-plugins; do
        check "depends on $dep" grep -qE "(^|, )$dep( |,|$)" <<<"$depends"
    done
    # Loaded when TLS is first used, so named by hand.
    check "depends on libssl3" grep -qE "(^|, )libssl3( |,|$)" <<<"$depends"

    # TLS verifies against the system's certificates.
    local recommends
    recommends=$(field Recommends)
    check "recommends ca-certificates (is '$recommends')" grep -qE "(^|, )ca-certificates( |,|$)" <<<"$recommends"

    local listing
    listing=$(dpkg-deb -c "$deb")
    local want
    for want in "usr/bin/linetalk" "usr/$desktop" "usr/$icon" "usr/$metainfo" \
                "usr/$docdir/copyright" "usr/$docdir/LICENSE" "usr/$docdir/changelog.gz" \
                "usr/$manpage"; do
        check "contains /$want" grep -qE " \./$want\$" <<<"$listing"
    done
    check "/usr/bin/linetalk is root-owned, mode 755" \
        grep -qE '^-rwxr-xr-x root/root .* \./usr/bin/linetalk$' <<<"$listing"

    local rel
    while IFS= read -r rel; do
        case "$rel" in usr/*) ;; *) fail "file outside /usr: /$rel"; continue ;; esac
        allowed_path "${rel#usr/}" || fail "unexpected file in package: /$rel"
    done < <(awk '$1 !~ /^d/ { print $NF }' <<<"$listing" | sed 's|^\./||' | sort)

    # The packaged program must be the stripped build of the one we built.
    dpkg-deb -x "$deb" "$work/x"
    case "$(file -b "$work/x/usr/bin/linetalk")" in
        *ELF*", stripped"*) pass "packaged binary is stripped" ;;
        *) fail "packaged binary is not stripped: $(file -b "$work/x/usr/bin/linetalk")" ;;
    esac
    finish
}

case "$mode" in
    tree) check_tree ;;
    validate) check_validate ;;
    deb) check_deb ;;
    *) echo "unknown mode '$mode'" >&2; exit 2 ;;
esac
