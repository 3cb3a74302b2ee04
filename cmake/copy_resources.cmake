# Copies each existing resource folder into the program folder: cmake -DSRC=... -DDEST=... -P this file.
# SRC and DEST are |-separated lists of equal length.
string(REPLACE "|" ";" SRC "${SRC}")
string(REPLACE "|" ";" DEST "${DEST}")
list(LENGTH SRC count)
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  list(GET SRC ${i} from)
  list(GET DEST ${i} to)
  file(MAKE_DIRECTORY "${to}")
  if(IS_DIRECTORY "${from}")
    file(COPY "${from}/" DESTINATION "${to}")
  endif()
endforeach()
