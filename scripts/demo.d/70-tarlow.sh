# Part of scripts/demo: Tarlow verifies the files the demo signed, by a rule of its own configuration file.
# Sourced by scripts/demo with bin, work, step(), result() and ok set; a failed check prints why and sets ok=1.
# The stand-in's root is in the ROOT store (60-trust.sh), and the catalog that lists hello.exe is in the
# catalog database.

step "Tarlow verify /r Demo: the signed images, cabinet, installer package and catalog, and hello.exe by catalog"
tarlow_appdata="$work/appdata"
mkdir -p "$tarlow_appdata/Orvalmark/Zembra"
cat >"$tarlow_appdata/Orvalmark/Zembra/Config.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<!-- Verification only: the rule names no certificates. -->
<CONFIG FileExts="*.exe;*.dll;*.sys;*.cat;*.cab;*.msi;">
  <RULES>
    <Rule Name="Demo" FileExts="*.exe;*.cab;*.msi;*.cat" EnumSubDir="false"/>
  </RULES>
</CONFIG>
XML
tarlow_files=""
for f in hello-signed.exe hello-dual.exe hello-attached.exe hello-timestamped.exe sample-signed.cab \
  sample-signed.msi sample-timestamped.cab demo-signed.cat hello.exe; do
  if [ -f "$work/$f" ]; then tarlow_files="${tarlow_files:+$tarlow_files,}$f"; fi
done
if (cd "$work" && APPDATA="$tarlow_appdata" "$bin/Tarlow" verify /r Demo /f "$tarlow_files"); then
  printf '\nTarlow: every file verified (exit code 0)\n'
else
  printf '\nTarlow: exit code %s (the number of files that failed, or 1 for an error)\n' "$?"
  ok=1
fi
result "Tarlow verify (rule Demo): the signed files above and hello.exe through its catalog"
