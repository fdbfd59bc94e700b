# Writes the manual page of pxpsd from its --help, the one text of its
# options, so that the two never disagree.
# -DPXPSD=<the built command> -DOUT=<pxpsd.1> -DVERSION=<x.y.z>
execute_process(COMMAND "${PXPSD}" --help OUTPUT_VARIABLE help RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "pxpsd --help failed: ${rc}")
endif()
string(REPLACE "\\" "\\e" help "${help}")
# Minus signs, not hyphens: options copied from the page must work.
string(REPLACE "-" "\\-" help "${help}")
# A line starting with '.' or '\'' would be a request to the formatter.
string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" help "${help}")
string(REGEX REPLACE "^pxpsd: [^\n]*\n" "" body "${help}")
file(WRITE "${OUT}" ".TH PXPSD 1 \"\" \"pxpsd ${VERSION}\" \"User Commands\"
.SH NAME
pxpsd \\- reads and writes PSD files through the PSD filter module
.SH DESCRIPTION
.nf
${body}.fi
")
