# Writes the manual page of pxpsd from its --help, the one text of its
# options, so that the two never disagree: the usage lines become the
# SYNOPSIS, the "Exit status:" paragraph the EXIT STATUS, the rest the
# DESCRIPTION.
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
if(NOT body MATCHES "^\nusage:\n(.*)" OR NOT body MATCHES "\nExit status: ")
  message(FATAL_ERROR "pxpsd --help lacks its usage block or its exit status")
endif()
string(REGEX REPLACE "^\nusage:\n" "" body "${body}")
string(FIND "${body}" "\n\n" usageEnd)
string(SUBSTRING "${body}" 0 ${usageEnd} synopsis)
math(EXPR restStart "${usageEnd} + 2")
string(SUBSTRING "${body}" ${restStart} -1 body)
string(FIND "${body}" "\nExit status: " exitAt)
math(EXPR exitStart "${exitAt} + 14")
string(SUBSTRING "${body}" ${exitStart} -1 exitStatus)
string(SUBSTRING "${body}" 0 ${exitAt} body)
# What follows the exit status tells where the module is found.
set(files "")
string(FIND "${exitStatus}" "\nThe module is " filesAt)
if(filesAt GREATER -1)
  math(EXPR filesStart "${filesAt} + 1")
  string(SUBSTRING "${exitStatus}" ${filesStart} -1 files)
  string(SUBSTRING "${exitStatus}" 0 ${filesStart} exitStatus)
  set(files ".SH FILES\n.nf\n${files}.fi\n")
endif()
file(WRITE "${OUT}" ".TH PXPSD 1 \"\" \"pxpsd ${VERSION}\" \"User Commands\"
.SH NAME
pxpsd \\- reads and writes PSD files through the PSD filter module
.SH SYNOPSIS
.nf
${synopsis}
.fi
.SH DESCRIPTION
.nf
${body}
.fi
.SH EXIT STATUS
.nf
${exitStatus}.fi
${files}")
