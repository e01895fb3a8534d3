# Writes the file IN as one C++ raw string literal into OUT (the page files are text).
file(READ ${IN} content)
string(FIND "${content}" ")ZQPAGE\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${IN} holds the literal's end marker )ZQPAGE\"")
endif()
file(WRITE ${OUT}.tmp "R\"ZQPAGE(${content})ZQPAGE\"\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
