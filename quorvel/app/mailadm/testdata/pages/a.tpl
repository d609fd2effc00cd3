{{%AUTOESCAPE context="HTML"}}{{!layout main.tpl}}<p>a</p>
