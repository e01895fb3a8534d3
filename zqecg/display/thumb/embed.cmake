# cmake -DIN=file -DOUT=file.inc -P embed.cmake: the file's bytes as a C list "0x89,0x50,...".
file(READ ${IN} hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," list "${hex}")
string(REGEX REPLACE "(([^,]*,){16})" "\\1\n" list "${list}")
file(WRITE ${OUT}.tmp "${list}\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
